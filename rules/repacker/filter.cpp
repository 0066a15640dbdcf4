#include "rules/repacker/filter.hpp"

#include "rules/engine/match.hpp"
#include "rules/mime/message.hpp"
#include "rules/templates/expand.hpp"
#include "rules/templates/templates.hpp"

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

namespace ks::legacy::repacker {
namespace {

struct repack_entry_t {
    mime::entity_ptr part;
    boost::optional<std::string> replacement;
};

// Empty: the whole message goes into the archive.
std::vector<repack_entry_t> make_repack_list(mime::message_t& message, const rules::match_set_t& headers,
                                             const rules::match_set_t& parts)
{
    if (!headers.empty() || parts.whole)
        return {};
    std::vector<repack_entry_t> list;
    bool whole = false;
    message.for_each_entity(4294967295u, [&](const mime::entity_ptr& part) {
        if (whole)
            return;
        const auto it = parts.parts.find(part->index());
        if (it == parts.parts.end())
            return;
        if (!part->is_leaf() || !part->has_disposition() || part->is_root()) {
            whole = true;
            return;
        }
        repack_entry_t entry{part, boost::none};
        const rules::match_t& match = it->second;
        rules::match_t rest = match;
        rest.threat.reset();
        if (match.threat && match.threat->cured_content && rest.empty())
            entry.replacement = *match.threat->cured_content;
        list.push_back(std::move(entry));
    });
    if (whole)
        return {};
    return list;
}

summary_params_t::reason_t make_repack_reason(const rules::match_set_t& headers, const rules::match_set_t& parts,
                                              const std::vector<language_dependent_params_t>& languages)
{
    for (const auto& language : languages)
        if (language.custom_repack_string)
            return summary_params_t::CUSTOM;
    bool threat = false, url = false, spam = false;
    auto look = [&](const rules::match_t& m) {
        threat = threat || m.threat.has_value();
        url = url || m.url_category.has_value();
        spam = spam || m.spam_score.has_value();
    };
    parts.for_each(look);
    headers.for_each(look);
    if (threat)
        return summary_params_t::THREAT;
    if (url)
        return summary_params_t::URL;
    if (spam)
        return summary_params_t::SPAM;
    return summary_params_t::CUSTOM;
}

std::vector<mime::image_t> make_images()
{
    std::vector<mime::image_t> images;
    for (const auto& path : templates::images()) {
        const boost::filesystem::path p(path);
        if (p.extension().string() != ".tpl")
            continue;
        const boost::filesystem::path file_name = p.stem();
        const std::string extension = file_name.extension().string();
        if (extension.size() < 2)
            continue;
        const std::string stem = file_name.stem().string();
        if (stem.empty())
            continue;
        mime::image_t image;
        image.file_name = file_name.string();
        image.subtype = extension.substr(1);
        image.content_id = "<" + stem + "@" + image_content_id_domain + ">";
        expand_image(path, &image.data);
        images.push_back(std::move(image));
    }
    return images;
}

}  // namespace

void filter_t::pass(mime::message_t& message, const std::shared_ptr<store_t>& store,
                    std::vector<language_dependent_params_t> languages, const rules::match_set_t& headers,
                    const rules::match_set_t& parts)
{
    summary_params_t summary;
    summary.quarantine_id = store->quarantine_id();
    summary.reason = make_repack_reason(headers, parts, languages);
    summary.languages = std::move(languages);
    summary.password_protected = store->password_protected();

    const auto list = make_repack_list(message, headers, parts);
    std::string original;
    if (list.empty()) {
        message.to_string(original);
        store->add("original_message.eml", original);
    } else {
        for (const auto& entry : list) {
            summary.parts.push_back({entry.part->name(), entry.replacement.has_value()});
            store->add(entry.part->name(), entry.part->decoded_body());
        }
    }
    std::string plain, html;
    expand_summary("plain.tpl", summary, &plain);
    expand_summary("html.tpl", summary, &html);
    const auto images = make_images();
    const std::string archive = store->content();

    // From here on nothing fails but memory.
    if (list.empty()) {
        message.for_each_field([&](mime::field_t& field) {
            field.for_each_text_part([&](const mime::field_t::text_part_t& part) {
                if (headers.parts.count(part.index()) != 0)
                    part.text("***");
            });
        });
        message.replace_with_summary(plain, html, images);
    } else {
        for (const auto& entry : list) {
            if (entry.replacement)
                entry.part->set_content(*entry.replacement);
            else
                entry.part->remove();
        }
        message.add_summary(plain, html, images);
    }
    message.add_attachment(store->mime_type(), store->mime_subtype(), store->file_name(), archive);
}

}  // namespace ks::legacy::repacker
