// The body digests of one message by what decides them (body
// canonicalisation, hash algorithm, l=), so that signatures that agree on
// them hash the body once: a message signed with both an RSA and an Ed25519
// key usually does. Shared by the signatures of one message, on any thread.
#pragma once

#include "auth/dkim/types.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

namespace ks::dkim {

class body_digests_t {
public:
    // The digest held for the key, or the one compute returns, then held;
    // an exception from compute is passed on and nothing is held.
    std::string get(canonic::policy_t policy, hash_algorithm_t hash, std::optional<std::uint32_t> length,
                    const std::function<std::string()>& compute);

private:
    using key_t = std::tuple<int, int, std::int64_t>;
    std::mutex mutex_;
    std::map<key_t, std::string> digests_;
};

}  // namespace ks::dkim
