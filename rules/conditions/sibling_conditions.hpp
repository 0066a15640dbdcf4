// Entry points of the conditions that ask a sibling daemon or the DNS: look-ups,
// URL categories, threat categories, the spam score and DNS block lists, and
// the functions that turn what they gathered into variables of the reduced
// rule set. Each returns the raw result, before the negative flag; the
// evaluations they return report once, or never after cancel.
#pragma once

#include "rules/engine/caches.hpp"
#include "rules/engine/evaluation.hpp"
#include "rules/engine/match.hpp"

#include "dnsxl.pb.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/optional.hpp>

#include <google/protobuf/repeated_ptr_field.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}
namespace ov {
class ScanOptions;
}
namespace zx {
class RuleCondition;
class RuleVariable;
}  // namespace zx
namespace ks::selvad {
class selvad_t;
}
namespace ks::legacy {
class inventory_t;
}
namespace ks::legacy::mime {
class message_t;
}

namespace ks::legacy::rules::conditions {

using variables_t = google::protobuf::RepeatedPtrField<zx::RuleVariable>;
using dnsxl_reports_t = std::vector<zx::DNSxLReport>;

namespace detail {

struct lookup_request_t {
    std::string tag;
    int type;  // sv::LookupType: LOOKUP_AD or LOOKUP_LDAP
};
// "AD@tag" or "LDAP@tag", prefix in any case; otherwise cf_exception_t
// EC_INVALID_ARGUMENT "Cannot parse lookup type. Request string is: ...".
lookup_request_t parse_lookup_request(const std::string& request);

// Builds the in-list condition from the look-up answer and evaluates it; may
// throw boost::system::system_error.
using lookup_conversion_t = std::function<condition_result_t(const std::vector<std::string>&)>;
// Not evaluated yet; the look-up is sent by start. With an event loop, the
// wait for the answer is bounded by `timeout`.
condition_result_t evaluate_lookup(ks::selvad::selvad_t& client, const std::string& request,
                                   lookup_conversion_t conversion, boost::asio::io_context* io = nullptr,
                                   std::chrono::steady_clock::duration timeout = {});

}  // namespace detail

// Client address looked up at the look-up daemon (case 16).
condition_result_t evaluate_src_ip_lookup(const zx::RuleCondition& condition, inventory_t& inventory,
                                          const boost::asio::ip::address& client, match_set_t& matches);

// URL categories (cases 9 and 10): the first condition that finds URLs fills
// the request's cache, later ones decide from it.
condition_result_t evaluate_url_category_in_list(const zx::RuleCondition& condition, inventory_t& inventory,
                                                 mime::message_t& message, boost::optional<zxs_cache_t>& cache,
                                                 match_set_t& parts, match_set_t& headers, unsigned limit);
condition_result_t evaluate_url_category_lookup(const zx::RuleCondition& condition, inventory_t& inventory,
                                                mime::message_t& message, boost::optional<zxs_cache_t>& cache,
                                                match_set_t& parts, match_set_t& headers, unsigned limit);
zx::RuleCondition make_url_category_condition(const std::vector<std::string>& strings, bool negative);
// One url_category variable per cache entry, categories ascending.
void add_report(const zxs_cache_t& cache, variables_t* variables);

// Threat categories (cases 11 and 12): parts not in the cache are scanned.
condition_result_t evaluate_threat_category_in_list(const zx::RuleCondition& condition, inventory_t& inventory,
                                                    mime::message_t& message, se_cache_t& cache, match_set_t& parts,
                                                    const ov::ScanOptions& options, bool block_unchecked);
condition_result_t evaluate_threat_category_lookup(const zx::RuleCondition& condition, inventory_t& inventory,
                                                   mime::message_t& message, se_cache_t& cache, match_set_t& parts,
                                                   const ov::ScanOptions& options, bool block_unchecked);
zx::RuleCondition make_threat_category_condition(const std::vector<std::string>& strings, bool negative);
// How long the threat scans of a request may take: its scan_timeout_ms,
// at most max_threat_scan_time (also when it is 0).
std::chrono::milliseconds threat_scan_time_limit(const ov::ScanOptions& options);
// A zx::ScanError number, 0 for none; SE_CAN_NOT_BE_CURED counts as none.
int find_scan_error(const zx::ScanReport& report);
// One scan_report variable per cache entry.
void add_report(const se_cache_t& cache, variables_t* variables);

// The spam score (cases 17 and 18): the engine is asked once per request.
condition_result_t evaluate_total_spam_score_gt(const zx::RuleCondition& condition, inventory_t& inventory,
                                                mime::message_t& message, boost::optional<float>& score,
                                                match_set_t& matches);
condition_result_t evaluate_total_spam_score_lt(const zx::RuleCondition& condition, inventory_t& inventory,
                                                mime::message_t& message, boost::optional<float>& score,
                                                match_set_t& matches);
condition_result_t evaluate_total_spam_score(std::function<bool(float)> comparison, inventory_t& inventory,
                                             mime::message_t& message, boost::optional<float>& score,
                                             match_set_t& matches, bool negative);
// The total_spam_score variable.
void add_report(float score, variables_t* variables);

// DNS block lists (cases 40 and 41). Each answered look-up is appended to
// the report list.
condition_result_t evaluate_src_ip_dnsxl_in_list(const zx::RuleCondition& condition, inventory_t& inventory,
                                                 const boost::asio::ip::address_v4& client, match_set_t& matches,
                                                 dnsxl_reports_t& reports);
// Any client address: an IPv6 client is listed in no IPv4 block list, so the
// condition is false rather than the request failing.
condition_result_t evaluate_src_ip_dnsxl_in_list(const zx::RuleCondition& condition, inventory_t& inventory,
                                                 const boost::asio::ip::address& client, match_set_t& matches,
                                                 dnsxl_reports_t& reports);
condition_result_t evaluate_url_host_dnsxl_in_list(const zx::RuleCondition& condition, inventory_t& inventory,
                                                   mime::message_t& message, dnsxl_reports_t& reports,
                                                   match_set_t& matches, unsigned limit);
// The name asked for a URL host: a dotted IPv4 literal reversed, else the
// registrable domain.
std::string dnsxl_query_name(const std::string& host);
void add_src_ip_dnsxl_reports(const dnsxl_reports_t& reports, variables_t* variables);
void add_url_host_dnsxl_reports(const dnsxl_reports_t& reports, variables_t* variables);

}  // namespace ks::legacy::rules::conditions
