// Match records and the union and intersection of match sets.
#include "rules/engine/match.hpp"

namespace ks::legacy::rules {
namespace {

// Moves a value across only when this side has none, so the earlier evidence is kept and other may
// be left with a moved-from value.
template <typename T>
void take_if_absent(boost::optional<T>& here, boost::optional<T>& other)
{
    if (!here && other)
        here = std::move(other);
}

}  // namespace

bool match_t::empty() const
{
    // A field counts as soon as it is set, even if its content is empty, such as a category set
    // with no bits.
    return !threat && !url_category && !header_regex && !body_regex && !body_part_header_regex &&
           !attachment_name_regex && !spam_score && !mail_from_regex && !rcpt_to_regex && !rcpt_to_all_regex &&
           !dnsxl && !src_ip;
}

void match_t::merge(match_t other)
{
    // When both sides hold a threat only the type bits are combined; the report and cured content
    // of this record stay, and those of other are dropped.
    if (threat && other.threat)
        threat->virus_types |= other.threat->virus_types;
    else
        take_if_absent(threat, other.threat);
    if (url_category && other.url_category)
        *url_category |= *other.url_category;
    else
        take_if_absent(url_category, other.url_category);
    take_if_absent(header_regex, other.header_regex);
    take_if_absent(body_regex, other.body_regex);
    take_if_absent(body_part_header_regex, other.body_part_header_regex);
    take_if_absent(attachment_name_regex, other.attachment_name_regex);
    take_if_absent(mail_from_regex, other.mail_from_regex);
    take_if_absent(rcpt_to_regex, other.rcpt_to_regex);
    take_if_absent(src_ip, other.src_ip);
    take_if_absent(spam_score, other.spam_score);
    if (rcpt_to_all_regex && other.rcpt_to_all_regex)
        rcpt_to_all_regex->insert(other.rcpt_to_all_regex->begin(), other.rcpt_to_all_regex->end());
    else
        take_if_absent(rcpt_to_all_regex, other.rcpt_to_all_regex);
    // Look-up reports are appended without removing duplicates, unlike the recipient patterns
    // above, which form a set.
    if (dnsxl && other.dnsxl)
        dnsxl->insert(dnsxl->end(), other.dnsxl->begin(), other.dnsxl->end());
    else
        take_if_absent(dnsxl, other.dnsxl);
}

void match_set_t::for_each(const std::function<void(const match_t&)>& visit) const
{
    if (!visit)
        throw std::bad_function_call();
    for (const auto& [key, match] : parts)
        visit(match);
    if (whole)
        visit(*whole);
}

// Walks both maps in step, relying on their shared key order. Keys 1 and 3 here against 2 and 3
// there give 1 as only here, 2 as only other and 3 as common.
match_set_t::partition_t match_set_t::partition(match_set_t& other)
{
    partition_t p;
    auto a = parts.begin();
    auto b = other.parts.begin();
    while (a != parts.end() || b != other.parts.end()) {
        if (b == other.parts.end() || (a != parts.end() && a->first < b->first)) {
            p.only_here.push_back(a->first);
            ++a;
        } else if (a == parts.end() || b->first < a->first) {
            p.only_other.push_back(b->first);
            ++b;
        } else {
            // The pointers stay valid while the callers insert or erase other keys, because map
            // nodes do not move.
            p.common.emplace_back(&a->second, &b->second);
            ++a;
            ++b;
        }
    }
    return p;
}

void match_set_t::merge_common(partition_t& p)
{
    for (auto& [here, there] : p.common)
        here->merge(std::move(*there));
}

void match_set_t::unite(match_set_t& other)
{
    auto p = partition(other);
    merge_common(p);
    // The key is known to exist in other, so the subscript finds it and creates nothing.
    for (const auto& key : p.only_other)
        parts.emplace(key, std::move(other.parts[key]));
    if (other.whole) {
        if (whole)
            whole->merge(std::move(*other.whole));
        else
            whole = std::move(other.whole);
    }
}

// A whole-message record stands for every part, so it lets the other side's parts survive. With
// parts 1 and 2 here and 2 and 3 there, only 2 remains; if other also has a whole record, 1
// remains too, while 3 is still left out.
void match_set_t::intersect(match_set_t& other)
{
    auto p = partition(other);
    merge_common(p);
    // This has to come before the reset below, since it depends on whether this side had a whole
    // record.
    if (whole)
        for (const auto& key : p.only_other)
            parts.emplace(key, std::move(other.parts[key]));
    if (other.whole) {
        if (whole)
            whole->merge(std::move(*other.whole));
    } else {
        // Without a whole record in other, nothing there vouches for the parts found only here,
        // nor for this side's whole record.
        for (const auto& key : p.only_here)
            parts.erase(key);
        whole.reset();
    }
}

message_matches_t intersect_rule_matches(const std::vector<message_matches_t>& entries)
{
    message_matches_t result;
    if (entries.empty()) {
        // The record is empty but present, so the set itself is not empty and covers all parts.
        // The headers stay empty.
        result.parts.set_whole({});
        return result;
    }
    result = entries.front();
    for (std::size_t i = 1; i < entries.size(); ++i) {
        // Intersecting moves evidence out of its argument, so each entry is copied to leave the
        // caller's list unchanged.
        message_matches_t next = entries[i];
        result.parts.intersect(next.parts);
        result.headers.intersect(next.headers);
    }
    return result;
}

void unite_rule_matches(message_matches_t& into, std::vector<message_matches_t> entries)
{
    // The entries were taken by value and may be used up here. Where a field keeps only one value,
    // what is already in the target wins over later entries.
    for (auto& entry : entries) {
        into.parts.unite(entry.parts);
        into.headers.unite(entry.headers);
    }
}

}  // namespace ks::legacy::rules
