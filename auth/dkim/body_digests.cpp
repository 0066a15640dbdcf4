#include "auth/dkim/body_digests.hpp"

namespace ks::dkim {

std::string body_digests_t::get(canonic::policy_t policy, hash_algorithm_t hash, std::optional<std::uint32_t> length,
                                const std::function<std::string()>& compute)
{
    const key_t key{policy, hash, length ? std::int64_t{*length} : std::int64_t{-1}};
    // Held while computing: a second signature of the same message waits
    // for the digest rather than hashing the body again.
    const std::lock_guard<std::mutex> lock(mutex_);
    if (const auto it = digests_.find(key); it != digests_.end())
        return it->second;
    std::string digest = compute();
    digests_.emplace(key, digest);
    return digest;
}

}  // namespace ks::dkim
