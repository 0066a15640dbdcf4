// A DKIM public key record (RFC 6376 section 3.6.1), parsed from the TXT
// record at the signature's key query name.
#pragma once

#include "auth/dkim/types.hpp"

#include <cstddef>
#include <set>
#include <string>

namespace ks::dkim {

class key_record_t {
public:
    bool allows_hash(hash_algorithm_t h) const { return hashes_.count(h) > 0; }
    bool has_key_type(key_type_t t) const { return type_ == t; }
    bool revoked() const { return key_.empty(); }
    const std::string& public_key() const { return key_; }
    bool testing() const { return flags_.count(key_flag_t::testing) > 0; }
    bool strict() const { return flags_.count(key_flag_t::strict) > 0; }
    key_type_t key_type() const { return type_; }
    const std::set<service_type_t>& services() const { return services_; }

private:
    friend key_record_t parse_key_record(const char* text, std::size_t size);
    std::set<hash_algorithm_t> hashes_;
    key_type_t type_ = rsa;
    std::string key_;
    std::set<service_type_t> services_;
    std::set<key_flag_t> flags_;
};

// std::runtime_error with the reason on any failure.
key_record_t parse_key_record(const char* text, std::size_t size);

}  // namespace ks::dkim
