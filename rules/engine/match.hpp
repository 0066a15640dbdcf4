// Evidence recorded by conditions that held: per MIME part (or header text
// part) and for the message as a whole, where a whole-message record stands
// for every part. The scan report and the repack list are built from these.
#pragma once

#include "dnsxl.pb.h"
#include "scan_report.pb.h"

#include <boost/optional.hpp>

#include <bitset>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ks::legacy::rules {

using virus_type_set_t = std::bitset<9>;     // indexed by zx::VirusType
using url_category_set_t = std::bitset<21>;  // indexed by zx::UrlCategory

struct threat_match_t {
    virus_type_set_t virus_types;
    boost::optional<std::string> cured_content;
    zx::ScanReport report;
};

struct match_t {
    boost::optional<threat_match_t> threat;
    boost::optional<url_category_set_t> url_category;
    boost::optional<std::string> header_regex;
    boost::optional<std::string> body_regex;
    boost::optional<std::string> body_part_header_regex;
    boost::optional<std::string> attachment_name_regex;
    boost::optional<float> spam_score;
    boost::optional<std::string> mail_from_regex;
    boost::optional<std::string> rcpt_to_regex;
    boost::optional<std::set<std::string>> rcpt_to_all_regex;
    boost::optional<std::vector<zx::DNSxLReport>> dnsxl;
    boost::optional<std::string> src_ip;

    bool empty() const;
    // Fills this record from other; what is present here stays.
    void merge(match_t other);
};

class match_set_t {
public:
    std::map<std::string, match_t> parts;
    boost::optional<match_t> whole;

    bool empty() const { return parts.empty() && !whole; }
    // Part records in key order, then the whole-message record.
    void for_each(const std::function<void(const match_t&)>& visit) const;
    void add(const std::string& key, match_t match) { parts[key] = std::move(match); }
    void set_whole(match_t match) { whole = std::move(match); }
    void clear()
    {
        parts.clear();
        whole.reset();
    }
    // Logical or and logical and; both consume other.
    void unite(match_set_t& other);
    void intersect(match_set_t& other);

private:
    struct partition_t {
        std::vector<std::pair<match_t*, match_t*>> common;
        std::vector<std::string> only_here;
        std::vector<std::string> only_other;
    };
    partition_t partition(match_set_t& other);
    static void merge_common(partition_t& p);
};

struct message_matches_t {
    match_set_t parts;
    match_set_t headers;  // keyed by header text-part index
};

// What a repack action moves: the matches of its rule's conditions
// intersected in evaluation order, starting from a copy of the first; a rule
// without conditions stands for the whole message.
message_matches_t intersect_rule_matches(const std::vector<message_matches_t>& entries);
// The evidence of an applied rule, added to the request's report matches.
void unite_rule_matches(message_matches_t& into, std::vector<message_matches_t> entries);

}  // namespace ks::legacy::rules
