// The body digests of one message, made in one pass over the body per body
// canonicalisation and hash algorithm: the digest of every l= that the
// message's signatures ask for is taken on the way, from a copy of the
// running hash, so many signatures cost about what one does. Shared by the
// signatures of one message, on any thread.
#pragma once

#include "auth/dkim/types.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace ks::dkim {

class body_digests_t {
public:
    // A digest that a signature will ask for; the pass for its
    // canonicalisation and hash takes it along.
    void expect(canonic::policy_t policy, hash_algorithm_t hash, std::optional<std::uint32_t> length);

    // The digest of the canonical body (its first length octets with l=),
    // from the pass that serves every expected length of policy and hash,
    // made on the first request. A length past the canonical body's end
    // throws std::runtime_error, as it does every time; a failure of the
    // pass itself is passed on and nothing is held.
    std::string get(canonic::policy_t policy, hash_algorithm_t hash, std::optional<std::uint32_t> length,
                    std::string_view body);

    // Passes over a body made so far.
    std::size_t passes() const;

private:
    using key_t = std::pair<int, int>;  // policy, hash
    static constexpr std::int64_t whole = -1;
    // By length (whole for none); nullopt: the body is shorter.
    using digests_t = std::map<std::int64_t, std::optional<std::string>>;

    digests_t pass(canonic::policy_t policy, hash_algorithm_t hash, const std::set<std::int64_t>& lengths,
                   std::string_view body) const;

    mutable std::mutex mutex_;
    std::map<key_t, std::set<std::int64_t>> expected_;
    std::map<key_t, digests_t> digests_;
    std::size_t passes_ = 0;
};

}  // namespace ks::dkim
