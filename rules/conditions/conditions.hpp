// Entry points of the conditions that need nothing outside the request:
// header, body, part-header and attachment-name patterns, the client
// address and the envelope patterns. Each returns the raw result, before the
// negative flag, and records evidence only when that result differs from
// the flag.
#pragma once

#include "rules/engine/evaluation.hpp"
#include "rules/engine/match.hpp"

#include <boost/asio/ip/address.hpp>

#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace zx {
class RuleCondition;
class StringList;
}  // namespace zx

namespace ks::legacy::mime {
class message_t;
}

namespace ks::legacy::rules::conditions {

// Header line texts ("name: value") of the message's own header.
condition_result_t evaluate_header_match(const zx::RuleCondition& condition, mime::message_t& message,
                                         match_set_t& matches);
bool match_header_line(const std::string& text, const zx::StringList& patterns, std::string& matched);

// Text parts converted to UTF-8.
condition_result_t evaluate_body_match(const zx::RuleCondition& condition, unsigned limit, mime::message_t& message,
                                       match_set_t& matches);
// File names of parts marked attachment or inline.
condition_result_t evaluate_attachment_name_match(const zx::RuleCondition& condition, mime::message_t& message,
                                                  match_set_t& matches, unsigned limit);
// The header lines of every part; answers through the event loop.
condition_result_t evaluate_body_part_header_match(boost::asio::io_context& io, const zx::RuleCondition& condition,
                                                   mime::message_t& message, match_set_t& matches, unsigned limit);

// IPv6 text first, then dotted IPv4; otherwise system_error "Cannot parse
// IP address <text>".
boost::asio::ip::address parse_ip_address(const std::string& text);
condition_result_t evaluate_src_ip_in_list(const zx::RuleCondition& condition, const boost::asio::ip::address& client,
                                           match_set_t& matches);
// The texts a look-up answered, each an address or "address/prefix".
condition_result_t match_src_ip_lookup(const std::vector<std::string>& texts, const boost::asio::ip::address& client,
                                       match_set_t& matches);

// Byte-oriented patterns, case-insensitive, searched anywhere.
bool find_matching_pattern(const std::string& text, const zx::StringList& patterns, std::string& matched);
condition_result_t evaluate_smtp_mail_from_match(const zx::RuleCondition& condition, const std::string& sender,
                                                 match_set_t& matches);
condition_result_t evaluate_smtp_rcpt_to_match(const zx::RuleCondition& condition,
                                               const std::vector<std::string>& recipients, match_set_t& matches);
condition_result_t evaluate_smtp_rcpt_to_all_match(const zx::RuleCondition& condition,
                                                   const std::vector<std::string>& recipients, match_set_t& matches);

}  // namespace ks::legacy::rules::conditions
