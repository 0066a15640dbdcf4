/*
 * Plans a repack and carries it out. prepare() turns the match sets into a list of parts to move
 * and a reason, renders the notice and images, and leaves all of it in a job; run() then fills the
 * store, takes the finished archive and only afterwards edits the message. An empty list stands
 * for the whole message throughout, in the job as well as in the notice parameters. pass() chains
 * both steps.
 */
#include "rules/repacker/filter.hpp"

#include "rules/engine/match.hpp"
#include "rules/mime/message.hpp"
#include "rules/repacker/expand.hpp"
#include "rules/templates/templates.hpp"

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include <algorithm>

namespace ks::legacy::repacker {
namespace {

// Without a replacement the part is removed from the message; with one it stays and gets the new
// content. The original goes into the archive either way.
struct repack_entry_t {
    mime::entity_ptr part;
    boost::optional<std::string> replacement;
};

// Empty: the whole message goes into the archive.
std::vector<repack_entry_t> make_repack_list(mime::message_t& message, const rules::match_set_t& headers,
                                             const rules::match_set_t& parts)
{
    // A header match cannot be moved as a part, so it sends the whole message, as does a match on
    // the whole.
    if (!headers.empty() || parts.whole)
        return {};
    std::vector<repack_entry_t> list;
    // Returning from the callback ends only that one visit, so this flag makes the remaining
    // visits do nothing.
    bool whole = false;
    message.for_each_entity(4294967295u, [&](const mime::entity_ptr& part) {
        if (whole)
            return;
        const auto it = parts.parts.find(part->index());
        if (it == parts.parts.end())
            return;
        // Only a leaf below the root that has a disposition is moved by itself. Another kind of
        // matched part switches to the whole message, even if parts were collected before: after a
        // listed attachment, a matched text part without a disposition discards the list.
        if (!part->is_leaf() || !part->has_disposition() || part->is_root()) {
            whole = true;
            return;
        }
        repack_entry_t entry{part, boost::none};
        const rules::match_t& match = it->second;
        // The copy without its threat shows whether anything else matched. A part with cured
        // content and no other match is replaced, but one that also matched a URL category is
        // removed, since curing does not settle the second match.
        rules::match_t rest = match;
        rest.threat.reset();
        if (match.threat && match.threat->cured_content && rest.empty())
            entry.replacement = *match.threat->cured_content;
        list.push_back(std::move(entry));
    });
    if (whole)
        return {};
    // The list is also empty when no entity matched, and run() then archives the whole message.
    return list;
}

// Picks one reason by rank: custom text, threat, URL, spam. Custom text in a single language is
// enough, even if that text is empty. A message with both a spam score and a threat is reported as
// THREAT; without any of these the result is CUSTOM.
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

// File names carry two extensions: "logo.png.tpl" gives the file name "logo.png", the subtype
// "png" and a Content-ID beginning with "logo". Names lacking the inner extension or the stem,
// such as "logo.tpl" or ".png.tpl", are skipped.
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

repack_job_t::repack_job_t(mime::message_t& message, std::shared_ptr<store_t> store)
    : message_(message), store_(std::move(store))
{}

// Defined here because the header only forward-declares image_t, and destroying the vector of
// images needs the complete type.
repack_job_t::~repack_job_t() = default;

std::unique_ptr<repack_job_t> filter_t::prepare(mime::message_t& message, std::shared_ptr<store_t> store,
                                                std::vector<language_dependent_params_t> languages,
                                                const rules::match_set_t& headers, const rules::match_set_t& parts)
{
    auto job = std::make_unique<repack_job_t>(message, std::move(store));
    summary_params_t summary;
    summary.quarantine_id = job->store_->quarantine_id();
    // Has to come before the languages are moved into the summary, because the reason depends on
    // their custom texts.
    summary.reason = make_repack_reason(headers, parts, languages);
    summary.languages = std::move(languages);
    summary.password_protected = job->store_->password_protected();

    for (auto& entry : make_repack_list(message, headers, parts)) {
        std::string name = entry.part->name();
        summary.parts.push_back({name, entry.replacement.has_value()});
        job->list_.push_back({std::move(entry.part), std::move(name), std::move(entry.replacement)});
    }
    // Used only on the whole-message road, which a header match forces.
    for (const auto& [index, match] : headers.parts)
        job->masked_headers_.push_back(index);
    // Rendering comes last but for the images and may throw; the job is then destroyed and the
    // message has not been changed.
    expand_summary("plain.tpl", summary, &job->plain_);
    expand_summary("html.tpl", summary, &job->html_);
    job->images_ = make_images();
    return job;
}

void repack_job_t::run()
{
    // The original is serialised before any header is masked, so the archive keeps the real header
    // text.
    if (list_.empty()) {
        std::string original;
        message_.to_string(original);
        store_->add("original_message.eml", original);
    } else {
        for (const auto& entry : list_)
            store_->add(entry.name, entry.part->decoded_body());
    }
    // Building the container can fail, so its bytes are fetched before the first change to the
    // message.
    const std::string archive = store_->content();

    // From here on nothing fails but memory.
    if (list_.empty()) {
        // Sorted: the keys of a std::map.
        message_.for_each_field([&](mime::field_t& field) {
            field.for_each_text_part([&](const mime::field_t::text_part_t& part) {
                // Only the matched text parts of a field are overwritten; the others keep their
                // text.
                if (std::binary_search(masked_headers_.begin(), masked_headers_.end(), part.index()))
                    part.text("***");
            });
        });
        message_.replace_with_summary(plain_, html_, images_);
    } else {
        for (const auto& entry : list_) {
            if (entry.replacement)
                entry.part->set_content(*entry.replacement);
            else
                entry.part->remove();
        }
        message_.add_summary(plain_, html_, images_);
    }
    message_.add_attachment(store_->mime_type(), store_->mime_subtype(), store_->file_name(), archive);
}

void filter_t::pass(mime::message_t& message, const std::shared_ptr<store_t>& store,
                    std::vector<language_dependent_params_t> languages, const rules::match_set_t& headers,
                    const rules::match_set_t& parts)
{
    // The store pointer is copied, so the caller can still use the store afterwards. The temporary
    // job lives until run() has returned.
    prepare(message, store, std::move(languages), headers, parts)->run();
}

}  // namespace ks::legacy::repacker
