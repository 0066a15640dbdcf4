/*
 * Renders notices and inline images by expanding templates from the shared ctemplate cache. A
 * notice gets a fresh dictionary per language, which fill() turns into visible sections, and the
 * texts of all languages collect in one local string. Images take the same road with an empty
 * dictionary. Both functions append to the caller's string only after every expansion succeeded,
 * so an exception leaves it as it was.
 */
#include "rules/repacker/expand.hpp"

#include "error.pb.h"
#include "foundation/zx/error.hpp"
#include "rules/templates/templates.hpp"

#include <boost/filesystem/operations.hpp>

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary.h>
#include <ctemplate/template_string.h>

namespace ks::legacy::repacker {

namespace {

// Static template strings: their ids are computed once, at start-up.
const ctemplate::StaticTemplateString s_reason_threat = STS_INIT(s_reason_threat, "S_REASON_THREAT");
const ctemplate::StaticTemplateString s_reason_url = STS_INIT(s_reason_url, "S_REASON_URL");
const ctemplate::StaticTemplateString s_reason_spam = STS_INIT(s_reason_spam, "S_REASON_SPAM");
const ctemplate::StaticTemplateString s_reason_custom = STS_INIT(s_reason_custom, "S_REASON_CUSTOM");
const ctemplate::StaticTemplateString s_custom_repack_string =
    STS_INIT(s_custom_repack_string, "S_CUSTOM_REPACK_STRING");
// The names without the S_ prefix are values, each shown inside the section of the same name with
// the prefix. They must match the markers in the templates: ctemplate reports no error for a
// marker the dictionary does not know, it just expands to nothing.
const ctemplate::StaticTemplateString custom_repack_string = STS_INIT(custom_repack_string, "CUSTOM_REPACK_STRING");
const ctemplate::StaticTemplateString s_repacked_parts = STS_INIT(s_repacked_parts, "S_REPACKED_PARTS");
const ctemplate::StaticTemplateString s_repacked_whole = STS_INIT(s_repacked_whole, "S_REPACKED_WHOLE");
const ctemplate::StaticTemplateString s_password_protected_archive =
    STS_INIT(s_password_protected_archive, "S_PASSWORD_PROTECTED_ARCHIVE");
const ctemplate::StaticTemplateString s_plain_archive = STS_INIT(s_plain_archive, "S_PLAIN_ARCHIVE");
const ctemplate::StaticTemplateString s_contacts = STS_INIT(s_contacts, "S_CONTACTS");
const ctemplate::StaticTemplateString contacts = STS_INIT(contacts, "CONTACTS");
const ctemplate::StaticTemplateString s_quarantine_id = STS_INIT(s_quarantine_id, "S_QUARANTINE_ID");
const ctemplate::StaticTemplateString quarantine_id = STS_INIT(quarantine_id, "QUARANTINE_ID");

[[noreturn]] void cannot_load(const std::string& name)
{
    throw cf_exception_t(cf_make_error_code(zx::EC_BAD_CONFIG), "cannot load template file " + name);
}

// Sections stay hidden until shown here, so the template holds every variant and this choice picks
// among them.
void fill(ctemplate::TemplateDictionary& dict, const summary_params_t& params,
          const language_dependent_params_t& language)
{
    switch (params.reason) {
    case summary_params_t::THREAT:
        dict.ShowSection(s_reason_threat);
        break;
    case summary_params_t::URL:
        dict.ShowSection(s_reason_url);
        break;
    case summary_params_t::SPAM:
        dict.ShowSection(s_reason_spam);
        break;
    case summary_params_t::CUSTOM:
        dict.ShowSection(s_reason_custom);
        // Present but empty text shows only the custom reason: SetValueAndShowSection does nothing
        // for an empty value. Contacts and the quarantine id below rely on the same rule.
        if (language.custom_repack_string)
            dict.SetValueAndShowSection(custom_repack_string, *language.custom_repack_string, s_custom_repack_string);
        break;
    default:
        break;  // a reason from outside the four shows none
    }
    dict.ShowSection(params.parts.empty() ? s_repacked_whole : s_repacked_parts);
    dict.ShowSection(params.password_protected ? s_password_protected_archive : s_plain_archive);
    dict.SetValueAndShowSection(contacts, language.contacts, s_contacts);
    dict.SetValueAndShowSection(quarantine_id, params.quarantine_id, s_quarantine_id);
}

}  // namespace

void expand_summary(const std::string& name, const summary_params_t& params, std::string* out)
{
    std::string rendered;
    const auto render = [&](const language_dependent_params_t& language) {
        const std::string template_name = language.language + "/" + name;
        ctemplate::TemplateDictionary dict("repacker summary dictionary");
        fill(dict, params, language);
        // ExpandWithData appends, so with languages "de" and "en" the string holds de/plain.tpl
        // followed by en/plain.tpl.
        if (!templates::cache()->ExpandWithData(template_name, ctemplate::STRIP_WHITESPACE, &dict, nullptr, &rendered))
            cannot_load(template_name);
    };
    for (const auto& language : params.languages)
        render(language);
    // With no languages the string is still empty, so the search fails and the fallback is
    // rendered too. The fallback has only a language set, which keeps its contacts and custom text
    // hidden, while reason and quarantine id still come from the same parameters.
    if (!params.quarantine_id.empty() && rendered.find(params.quarantine_id) == std::string::npos) {
        language_dependent_params_t fallback;
        fallback.language = default_report_language;
        render(fallback);
    }
    out->append(rendered);
}

void expand_image(const std::string& path, std::string* out)
{
    ctemplate::TemplateDictionary dict("repacker image dictionary");
    std::string rendered;
    // The cache would take a relative path (images of a relative root) as
    // relative to its root, not to the working directory.
    const std::string file = boost::filesystem::absolute(path).string();
    // Whitespace is kept because the result is image data, which stripping would alter. The error
    // names the path as the caller gave it, not the absolute one.
    if (!templates::cache()->ExpandWithData(file, ctemplate::DO_NOT_STRIP, &dict, nullptr, &rendered))
        cannot_load(path);
    out->append(rendered);
}

}  // namespace ks::legacy::repacker
