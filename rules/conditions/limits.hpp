// Limits of the sibling-backed conditions, so that one hostile message cannot
// make the daemon send without bound.
#pragma once

#include <chrono>
#include <cstddef>

namespace ks::legacy::rules::conditions {

// Distinct URLs categorised per message; a message with more fails the
// URL-category evaluation, so that none goes unchecked.
inline constexpr std::size_t max_url_checks_per_message = 1000;
// URL occurrences found per message, repeats included; a message with more
// fails the URL-category evaluation (a body of one URL repeated costs a
// parse per occurrence even when nothing new is checked).
inline constexpr std::size_t max_url_occurrences_per_message = 100000;
// Distinct URL hosts looked up per block-list condition; a message with more
// fails the evaluation.
inline constexpr std::size_t max_dnsxl_hosts_per_message = 200;
// The longest the daemon waits for a threat scan: the request's scan_timeout
// when it sets a shorter one (the scan options' default is this hour).
inline constexpr std::chrono::milliseconds max_threat_scan_time{3600000};
// Compiled header, body and name patterns kept between checks (least
// recently used dropped first): a few rule sets' worth.
inline constexpr std::size_t max_cached_patterns = 512;
// Longer patterns are compiled at each use and never kept.
inline constexpr std::size_t max_cached_pattern_size = 4096;

}  // namespace ks::legacy::rules::conditions
