// The SPF record parser: the text of one TXT record (RFC 7208 section 12)
// into the terms the check evaluates, or a std::runtime_error.
#pragma once

#include "auth/spf/terms.hpp"

#include <list>
#include <memory>
#include <optional>
#include <string>

namespace ks::spf {

struct record_t {
    std::list<std::unique_ptr<directive_t>> directives;  // up to and including the first all
    std::optional<redirect_t> redirect;
    std::optional<explain_t> explanation;
};

// The interfaces are held by reference by the terms built: the caller keeps
// them alive as long as the record.
record_t parse_record(macro_string_t::delegate_t& ms_delegate, directive_t::delegate_t& directive_delegate,
                      explain_t::delegate_t& exp_delegate, include_t::domain_checker_t& checker,
                      dns_resolver_t& resolver, const std::string& domain, const boost::asio::ip::address& client,
                      const std::string& text);

}  // namespace ks::spf
