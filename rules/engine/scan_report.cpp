/*
 * Collects virus findings from nested threat reports and turns the matches of applied rules into
 * the protobuf MIME scan report. fill_mime_scan_report walks the message instead of the match
 * maps, so header and part entries follow the order of the message. At each field or entity it
 * looks up the recorded matches by index and passes them to add_match, which appends to whichever
 * Match list it is given. Threat records reach that list through collect_threats, filtered by the
 * virus types of the match.
 */
#include "rules/engine/scan_report.hpp"

#include "rules/mime/message.hpp"

#include "clients/ostrav/ostrav.hpp"

#include <boost/algorithm/string/split.hpp>

namespace ks::legacy {

bool has_threats(const zx::ScanReport& report)
{
    return ks::ostrav::has_threats(report);
}

// Only adds bits, so a caller can gather several reports into one set, and has to clear the set
// itself if it wants a fresh one.
void mark_threat_types(const zx::ScanReport& report, rules::virus_type_set_t& types)
{
    for (const auto& virus : report.virus()) {
        const auto type = static_cast<std::size_t>(virus.type());
        // A type beyond the set is skipped. A negative value would become a huge index in the cast
        // and is dropped by the same test.
        if (type < types.size())
            types.set(type);
    }
    for (const auto& item : report.item())
        mark_threat_types(item, types);
}

// Copies the records of this level before those of its items and does not merge duplicates: a
// virus reported at two levels is listed twice.
void collect_threats(zx::VirusList& target, const zx::ScanReport& report, const rules::virus_type_set_t& types)
{
    for (const auto& virus : report.virus()) {
        const auto type = static_cast<std::size_t>(virus.type());
        if (type < types.size() && types.test(type))
            *target.add_item() = virus;
    }
    for (const auto& item : report.item())
        collect_threats(target, item, types);
}

}  // namespace ks::legacy

namespace ks::legacy::rules {

namespace {

void add_string(zx::StringList* list, const std::string& text)
{
    list->add_item(text);
}

// Nested entities come no deeper than the parser keeps them; the walk
// counts the message itself as one level.
constexpr unsigned report_walk_limit = mime::max_parse_depth + 2;

// Finds or creates the node for a dotted index. For "1.2.3" the first component, the message
// itself, is skipped; node "2" is looked up at the top and node "3" below it. An ancestor that had
// no matches gets a node holding just its index. The index needs at least two components: for "1"
// the loop would not run and there would be no node to return, so the caller handles that one.
ks::BodyPartScanReport& part_report(ks::MimeScanReport& report, const std::string& index)
{
    std::vector<std::string> components;
    boost::split(components, index, [](char c) { return c == '.'; });
    auto* list = report.mutable_nested_report();
    ks::BodyPartScanReport* found = nullptr;
    for (std::size_t i = 1; i < components.size(); ++i) {
        found = nullptr;
        for (auto& candidate : *list) {
            if (candidate.index() == components[i]) {
                found = &candidate;
                break;
            }
        }
        if (found == nullptr) {
            found = list->Add();
            found->set_index(components[i]);
        }
        list = found->mutable_nested_report();
    }
    return *found;
}

}  // namespace

void add_match(google::protobuf::RepeatedPtrField<ks::Match>& list, const match_t& match)
{
    // The Match is added before the records are filtered, so a threat without a record of the
    // wanted types still leaves a Match with an empty virus list.
    if (match.threat)
        collect_threats(*list.Add()->mutable_virus(), match.threat->report, match.threat->virus_types);
    // All categories that matched share one Match; each set bit is its category's enum value.
    if (match.url_category) {
        auto* categories = list.Add()->mutable_url_category();
        for (std::size_t c = 0; c < match.url_category->size(); ++c)
            if (match.url_category->test(c))
                categories->add_item(static_cast<zx::UrlCategory>(c));
    }
    if (match.header_regex)
        add_string(list.Add()->mutable_header_regex(), *match.header_regex);
    if (match.body_regex)
        add_string(list.Add()->mutable_body_regex(), *match.body_regex);
    if (match.body_part_header_regex)
        add_string(list.Add()->mutable_body_part_header_regex(), *match.body_part_header_regex);
    if (match.attachment_name_regex)
        add_string(list.Add()->mutable_attachment_name_regex(), *match.attachment_name_regex);
    // Tests presence, not value, so a score of 0 is reported too.
    if (match.spam_score)
        list.Add()->set_spam_score(*match.spam_score);
    if (match.mail_from_regex)
        add_string(list.Add()->mutable_mail_from_regex(), *match.mail_from_regex);
    if (match.rcpt_to_regex)
        add_string(list.Add()->mutable_rcpt_to_regex(), *match.rcpt_to_regex);
    if (match.rcpt_to_all_regex)
        for (const auto& expression : *match.rcpt_to_all_regex)
            add_string(list.Add()->mutable_rcpt_to_all_regex(), expression);
    if (match.dnsxl)
        for (const auto& report : *match.dnsxl)
            *list.Add()->mutable_dnsxl() = report;
    if (match.src_ip)
        list.Add()->mutable_src_ip()->set_address(*match.src_ip);
}

void fill_mime_scan_report(ks::MimeScanReport& report, const message_matches_t& matches, mime::message_t& message)
{
    if (matches.parts.whole)
        add_match(*report.mutable_match(), *matches.parts.whole);
    if (matches.headers.whole)
        add_match(*report.mutable_match(), *matches.headers.whole);

    if (!matches.headers.parts.empty()) {
        message.for_each_field([&](mime::field_t& field) {
            // Created at the first matching text part, so a field without matches leaves no empty
            // entry and several matching parts of one field share one.
            ks::HeaderScanReport* header = nullptr;
            field.for_each_text_part([&](const mime::field_t::text_part_t& text_part) {
                auto it = matches.headers.parts.find(text_part.index());
                if (it == matches.headers.parts.end())
                    return;
                if (header == nullptr) {
                    header = report.add_header_report();
                    header->set_name(field.lower_name());
                }
                add_match(*header->mutable_match(), it->second);
            });
        });
    }

    if (matches.parts.parts.empty())
        return;
    message.for_each_entity(report_walk_limit, [&](const mime::entity_ptr& entity) {
        const std::string index = entity->index();
        auto it = matches.parts.parts.find(index);
        if (it == matches.parts.parts.end())
            return;
        // The message itself has no node in the tree; its matches join the whole-message ones at
        // the top.
        if (index == "1") {
            add_match(*report.mutable_match(), it->second);
            return;
        }
        auto& part = part_report(report, index);
        if (!part.has_name()) {
            const std::string name = entity->name();
            // A name equal to the index would tell the reader nothing new, so it is left unset.
            if (name != index)
                part.set_name(name);
        }
        if (!part.has_content_type())
            part.set_content_type(entity->media_type() + "/" + entity->media_subtype());
        add_match(*part.mutable_match(), it->second);
    });
}

}  // namespace ks::legacy::rules
