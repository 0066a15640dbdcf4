/*
 * Turns message entities, or a whole message, into two MIME parts: a multipart/alternative notice
 * rendered from templates, and a zip attachment. Both repack calls first give the archive its
 * name, password and named but empty entries in a pending_archive_t; finish then renders the
 * notice from those names. Contents are read last, either before finish returns or when the caller
 * runs the result's fill. The attachment has no content until then, so a deferred fill has to run
 * before the message is written out.
 */
#include "lua/repacker.hpp"

#include <gmime/gmime.h>

#include <boost/filesystem/path.hpp>

#include <lua.hpp>

#include <new>
#include <stdexcept>

#include "error.pb.h"
#include "foundation/legacy/random_digits.hpp"
#include "foundation/password.hpp"
#include "foundation/zx/error.hpp"
#include "kestrad_config.pb.h"
#include "foundation/async_worker.hpp"
#include "lua/hook_result.hpp"
#include "lua/state_helpers.hpp"
#include "lua/zx/lua_api.hpp"
#include "lua/zx/state.hpp"
#include "rules/repacker/expand.hpp"
#include "rules/repacker/summary_params.hpp"
#include "rules/repacker/zip_builder.hpp"
#include "rules/templates/templates.hpp"

namespace ks::lua::kestrad::modifier {
namespace {

namespace fs = boost::filesystem;
using ks::legacy::repacker::summary_params_t;

// The text itself is the lookup key, so a language without a table, or a table without that text,
// gives the untranslated text back instead of an empty string.
std::string translated(const template_strings_t& strings, const std::string& language, const std::string& text)
{
    const auto table = strings.find(language);
    if (table == strings.end())
        return text;
    const auto found = table->second.find(text);
    return found == table->second.end() ? text : found->second;
}

// File names end up as quoted parameters, which keep line breaks as they are.
std::string safe_parameter_value(std::string value)
{
    // The cast keeps UTF-8 names whole: where char is signed, bytes from 0x80 up would compare
    // below 0x20 and be replaced. With a CR and LF between them, a and b come out as a__b.
    for (char& c : value)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '_';
    return value;
}

ks::gmime::ref_t<GMimeObject> make_text(const char* subtype, const std::string& text)
{
    auto part = ks::gmime::make_text_part(subtype);
    ks::gmime::set_content(part.get(), text);
    g_mime_object_set_content_type_parameter(part.get(), "charset", "utf-8");
    g_mime_part_set_content_encoding(ks::gmime::as_part(part.get()), GMIME_CONTENT_ENCODING_BASE64);
    return part;
}

// The inline images of the notice: images/<name>.<subtype>.tpl, each holding
// the image's Base64 text.
void add_images(GMimeObject* related)
{
    for (const std::string& path : ks::legacy::templates::images()) {
        const fs::path file(path);
        if (file.extension() != ".tpl")
            continue;
        // For images/logo.png.tpl the stem is logo.png, which splits into subtype png and name
        // logo; logo.tpl has no inner extension and is skipped below.
        const fs::path stem = file.stem();
        // The extension comes with its dot, which substr drops. For an empty extension the offset
        // must be 0, since substr(1) of an empty string throws.
        const std::string subtype = stem.extension().string().substr(stem.extension().empty() ? 0 : 1);
        const std::string name = stem.stem().string();
        if (subtype.empty() || name.empty())
            continue;
        std::string data;
        ks::legacy::repacker::expand_image(path, &data);
        auto image = ks::gmime::make_part("image", subtype.c_str());
        GMimePart* part = ks::gmime::as_part(image.get());
        g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
        // HTML refers to an inline image by this id through a cid: URL, so a template has to use
        // the file's name part and the same domain.
        const std::string content_id = name + "@" + image_content_id_domain;
        g_mime_part_set_content_id(part, content_id.c_str());
        g_mime_part_set_content_description(part, "Zarnex image");
        g_mime_object_set_disposition(image.get(), "inline");
        g_mime_object_set_content_disposition_parameter(image.get(), "filename", stem.string().c_str());
        // The data is Base64 text already, so it goes in as encoded content; set_content would
        // have it encoded a second time.
        ks::gmime::set_encoded_content(image.get(), data);
        g_mime_multipart_add(ks::gmime::as_multipart(related), image.get());
    }
}

ks::gmime::ref_t<GMimeObject> make_summary_part(const summary_params_t& params)
{
    std::string plain_text;
    ks::legacy::repacker::expand_summary("plain.tpl", params, &plain_text);
    auto plain = make_text("plain", plain_text);
    std::string html_text;
    ks::legacy::repacker::expand_summary("html.tpl", params, &html_text);
    auto html = make_text("html", html_text);
    auto related = ks::gmime::make_multipart_related();
    // The HTML goes in before the images because a multipart/related takes its first part as the
    // root unless told otherwise.
    g_mime_multipart_add(ks::gmime::as_multipart(related.get()), html.get());
    add_images(related.get());
    auto alternative = ks::gmime::make_multipart_alternative();
    g_mime_object_set_header(alternative.get(), "Content-Description", "Zarnex summary", nullptr);
    // Mail readers pick the last alternative they can show, so the plain text comes first and the
    // HTML with its images last.
    g_mime_multipart_add(ks::gmime::as_multipart(alternative.get()), plain.get());
    g_mime_multipart_add(ks::gmime::as_multipart(alternative.get()), related.get());
    return alternative;
}

// Without content: the pending archive writes it.
ks::gmime::ref_t<GMimeObject> make_archive_part(const zip_builder_t& builder)
{
    auto archive = ks::gmime::make_part("application", "zip");
    GMimePart* part = ks::gmime::as_part(archive.get());
    g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
    g_mime_object_set_disposition(archive.get(), "attachment");
    g_mime_object_set_content_disposition_parameter(archive.get(), "filename",
                                                    safe_parameter_value(builder.name()).c_str());
    g_mime_part_set_content_description(part, "Zarnex attachment");
    return archive;
}

// The entry name of a repacked entity: its file name, a leaf's Content-ID,
// or its place in the tree.
std::string entry_name(GMimeObject* object, std::string_view path)
{
    if (const auto name = ks::gmime::file_name(object); name && !name->empty())
        return std::string(*name);
    // Containers do not reach the Content-ID check and are named by position, such as Part 1.2 for
    // /1/2.
    if (ks::gmime::is_part(object)) {
        const char* content_id = g_mime_object_get_content_id(object);
        if (content_id != nullptr && *content_id != 0)
            return content_id;
    }
    return part_display_name(path);
}

// The registry key of the repack worker.
const char worker_key = 0;

}  // namespace

// One archive whose entries are named but not read yet: the entities moved
// out of the tree's copy (referenced here only) or the bytes of the whole
// message (kept alive by the caller until fill ran).
struct repacker_t::pending_archive_t {
    zip_builder_t builder;
    // Pairs the entry index from add_placeholder with the entity whose contents go there; the
    // reference keeps the entity alive until fill.
    std::vector<std::pair<std::size_t, ks::gmime::ref_t<GMimeObject>>> parts;
    const char* whole = nullptr;
    std::size_t whole_size = 0;
    // The same object as the result's attachment, so what fill writes appears in the part the
    // caller already holds. finish has to set it before fill runs.
    ks::gmime::ref_t<GMimeObject> attachment;

    void fill()
    {
        for (const auto& [index, object] : parts)
            builder.fill(index, ks::gmime::get_part_contents(object.get()));
        // repack_whole adds a single entry to a new builder, so its index is 0. An empty message
        // skips this and leaves the placeholder as it was added.
        if (whole != nullptr && whole_size != 0)
            builder.fill(0, std::string(whole, whole_size));
        std::string bytes;
        builder.save(bytes);
        ks::gmime::set_content(attachment.get(), bytes);
    }
};

ks::util::async_worker_t* repack_worker(lua_State* state, boost::asio::io_context*& loop)
{
    return state_worker(state, &worker_key, loop);
}

std::string part_display_name(std::string_view path)
{
    const auto components = split_path(path);
    if (components.empty())
        return "Root part";
    std::string name = "Part ";
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (i > 0)
            name += '.';
        name += components[i];
    }
    return name;
}

// config and template_strings are kept by reference and have to outlive the repacker.
repacker_t::repacker_t(const zx::KestradConfig& config, const template_strings_t& template_strings,
                       const std::string& templates_dir, std::uint32_t reason, std::optional<std::string> custom_reason,
                       std::string archive_name, std::optional<std::string> password)
    : config_(config),
      template_strings_(template_strings),
      reason_(reason),
      custom_reason_(std::move(custom_reason)),
      archive_name_(std::move(archive_name))
{
    // A script may build the setting from mail: it stays inside templates_dir.
    const fs::path base(config.templates_dir());
    templates_dir_ =
        templates_dir.empty() ? base.string() : ks::legacy::templates::request_root(base, templates_dir).string();
    // A given password ends the choice here: no quarantine id is made and the configured password
    // is not looked at.
    if (password) {
        password_ = std::move(password);
        return;
    }
    const zx::Password& configured = config.repack_password();
    if (!config.has_repack_password())
        return;
    switch (configured.type()) {
    case zx::Password::PLAIN:
        password_ = configured.password();
        break;
    case zx::Password::HMAC:
        // The id is stored because finish puts it in the notice: whoever has the secret key can
        // derive the same password again from that id.
        quarantine_id_ = ks::legacy::random_digits();
        password_ = cf_hmac_password(configured.secret_key(), *quarantine_id_);
        break;
    default:
        break;
    }
}

repacker_t::~repacker_t() = default;

repack_result_t repacker_t::repack_parts(const std::vector<repack_item_t>& items)
{
    auto pending = std::make_shared<pending_archive_t>();
    pending->builder.set_name(archive_name_.empty() ? default_archive_name : archive_name_);
    if (password_)
        pending->builder.set_password(*password_);
    summary_params_t params;
    for (const auto& item : items) {
        // Adding the placeholder settles the entry's name without reading its contents, so the
        // notice can list it before the archive is written.
        const std::size_t index = pending->builder.add_placeholder(entry_name(item.object.get(), item.path));
        // The recipient sees the name the entry got in the archive.
        params.parts.push_back({pending->builder.entry_name(index), false});
        pending->parts.emplace_back(index, ks::gmime::ref_t<GMimeObject>::share(item.object.get()));
    }
    return finish(std::move(pending), std::move(params));
}

repack_result_t repacker_t::repack_whole(const char* data, std::size_t size)
{
    auto pending = std::make_shared<pending_archive_t>();
    pending->builder.set_name(archive_name_.empty() ? default_archive_name : archive_name_);
    if (password_)
        pending->builder.set_password(*password_);
    pending->builder.add_placeholder(whole_message_entry_name);
    pending->whole = data;
    pending->whole_size = size;
    return finish(std::move(pending), summary_params_t());
}

repack_result_t repacker_t::finish(std::shared_ptr<pending_archive_t> pending, summary_params_t params)
{
    params.quarantine_id = quarantine_id_.value_or(std::string());
    // The cast goes by number, so reason_kind_t and summary_params_t::reason_t have to keep the
    // same values, for example 2 for spam.
    params.reason = static_cast<summary_params_t::reason_t>(reason_);
    params.password_protected = password_.has_value();
    for (const std::string& language : config_.report_languages().item()) {
        ks::legacy::repacker::language_dependent_params_t item;
        item.language = language;
        item.contacts = translated(template_strings_, language, config_.template_contacts());
        if (custom_reason_)
            item.custom_repack_string = translated(template_strings_, language, *custom_reason_);
        params.languages.push_back(std::move(item));
    }
    // This message's templates serve this message only; the root in force
    // before is put back afterwards.
    ks::legacy::templates::scoped_root_t root(templates_dir_);
    repack_result_t result;
    // The templates are expanded in this call, so it has to come while root is in scope; a
    // deferred fill does not use them.
    result.summary = make_summary_part(params);
    result.attachment = make_archive_part(pending->builder);
    pending->attachment = ks::gmime::ref_t<GMimeObject>::share(result.attachment.get());
    if (!deferred_) {
        pending->fill();
        return result;
    }
    // The closure holds just pending, which already has the password and the names, so the
    // repacker may be destroyed before it runs. The shared_ptr also lets the closure be copied.
    result.fill = [pending = std::move(pending)] { pending->fill(); };
    return result;
}

}  // namespace ks::lua::kestrad::modifier
