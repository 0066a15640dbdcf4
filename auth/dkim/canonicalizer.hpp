// The four DKIM canonicalisers (RFC 6376 section 3.4) as streams: text goes
// in piece by piece and the canonical text that is final so far comes back,
// so a body of any size is processed in bounded memory.
#pragma once

#include "auth/dkim/types.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace ks::dkim::canonic {

class basic_canonicalizer_t {
public:
    virtual std::string update(const char* data, std::size_t size) = 0;
    // Settles everything held and returns the rest.
    virtual std::string finish(const char* data, std::size_t size) = 0;
    virtual ~basic_canonicalizer_t() = default;

    std::string update(std::string_view s) { return update(s.data(), s.size()); }
    std::string finish(std::string_view s) { return finish(s.data(), s.size()); }
};

// The c= value as (header policy, body policy); std::runtime_error otherwise.
std::pair<policy_t, policy_t> parse_policy(const std::string& text);

std::unique_ptr<basic_canonicalizer_t> make_header_canonicalizer(policy_t policy);
std::unique_ptr<basic_canonicalizer_t> make_body_canonicalizer(policy_t policy);

}  // namespace ks::dkim::canonic
