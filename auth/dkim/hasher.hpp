// One running SHA-1 or SHA-256 digest over OpenSSL EVP.
#pragma once

#include "auth/dkim/types.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace ks::dkim {

class hasher_t {
public:
    virtual void update(const char* data, std::size_t size) = 0;
    // The digest octets; ends the hashing.
    virtual std::string digest() = 0;
    // A hasher in the same state: the digest of a prefix is taken from a
    // copy while this one goes on.
    virtual std::unique_ptr<hasher_t> clone() const = 0;
    virtual ~hasher_t() = default;

    void update(std::string_view s) { update(s.data(), s.size()); }
};

std::unique_ptr<hasher_t> make_hasher(hash_algorithm_t algorithm);

// text + ": " + OpenSSL's text for the oldest queued error, when there is one.
std::string openssl_error(const std::string& text);

}  // namespace ks::dkim
