/*
 * Computes and remembers the body digests that the signatures of one message need. Signatures
 * announce their lengths through expect; the first get for a policy and hash then runs one pass
 * that serves the announced lengths together, and later calls read the stored result. Calling
 * expect before the first get is what saves passes: a length that comes later costs another one
 * when it is asked for. One mutex guards the expected lengths, the digests and the counter.
 */
#include "auth/dkim/body_digests.hpp"

#include "auth/dkim/canonicalizer.hpp"
#include "auth/dkim/hasher.hpp"
#include "auth/dkim/limits.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace ks::dkim {

void body_digests_t::expect(canonic::policy_t policy, hash_algorithm_t hash, std::optional<std::uint32_t> length)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    expected_[{policy, hash}].insert(length ? std::int64_t{*length} : whole);
}

std::string body_digests_t::get(canonic::policy_t policy, hash_algorithm_t hash, std::optional<std::uint32_t> length,
                                std::string_view body)
{
    const key_t key{policy, hash};
    const std::int64_t wanted = length ? std::int64_t{*length} : whole;
    // Held while hashing: a second signature of the same message waits for
    // the pass rather than making its own.
    const std::lock_guard<std::mutex> lock(mutex_);
    // If the pass throws, this entry stays behind empty, which reads the same as no entry, so the
    // next call tries again.
    digests_t& made = digests_[key];
    auto found = made.find(wanted);
    if (found == made.end()) {
        std::set<std::int64_t> lengths{wanted};
        if (const auto expected = expected_.find(key); expected != expected_.end())
            for (const std::int64_t l : expected->second)
                if (made.count(l) == 0)
                    lengths.insert(l);
        // Lengths already made are left out above, so neither a digest nor a "too short" answer is
        // worked out twice.
        digests_t fresh = pass(policy, hash, lengths, body);
        ++passes_;
        made.merge(fresh);
        // The lookup cannot miss, since pass makes an entry for each length it is given, including
        // those beyond the end.
        found = made.find(wanted);
    }
    // The "too short" answer is stored too, so asking again throws again without another pass.
    if (!found->second)
        throw std::runtime_error(
            "Body length count larger than the actual number of octets in the canonicalized message body");
    return *found->second;
}

std::size_t body_digests_t::passes() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return passes_;
}

body_digests_t::digests_t body_digests_t::pass(canonic::policy_t policy, hash_algorithm_t hash,
                                               const std::set<std::int64_t>& lengths, std::string_view body) const
{
    auto canon = canonic::make_body_canonicalizer(policy);
    auto hasher = make_hasher(hash);
    const bool whole_body = lengths.count(whole) != 0;
    // The order comes from the set, and take relies on it: it walks the cuts once and its unsigned
    // subtraction needs the next cut to be no smaller than fed.
    std::vector<std::uint64_t> cuts;  // ascending
    for (const std::int64_t l : lengths)
        if (l != whole)
            cuts.push_back(static_cast<std::uint64_t>(l));
    digests_t out;
    std::size_t next = 0;
    std::uint64_t fed = 0;  // canonical octets hashed so far
    const auto take = [&](const std::string& text) {
        std::size_t at = 0;
        // With cuts at 3 and 5 and two pieces of 4 octets, the first piece is hashed to 3, a
        // digest is taken, and the last octet follows. The second needs 5 - 4 = 1 octet for the
        // other digest. A cut of 0 is met even by an empty piece.
        for (; next < cuts.size() && cuts[next] - fed <= text.size() - at; ++next) {
            const auto n = static_cast<std::size_t>(cuts[next] - fed);
            hasher->update(text.data() + at, n);
            at += n;
            fed += n;
            // digest ends a hasher, so it is called on a copy and the running one can go on.
            out[static_cast<std::int64_t>(cuts[next])] = hasher->clone()->digest();
        }
        hasher->update(text.data() + at, text.size() - at);
        fed += text.size() - at;
    };
    // Without a whole-body digest to make, reading stops once the largest length is reached.
    const auto more = [&] { return whole_body || next < cuts.size(); };
    for (std::size_t at = 0; at < body.size() && more(); at += body_piece)
        take(canon->update(body.data() + at, std::min(body_piece, body.size() - at)));
    // finish gives back text the canonicaliser still held, which may be what a remaining cut
    // needs.
    if (more())
        take(canon->finish(nullptr, 0));
    // The canonical body ended before these lengths.
    for (; next < cuts.size(); ++next)
        out[static_cast<std::int64_t>(cuts[next])] = std::nullopt;
    if (whole_body)
        out[whole] = hasher->digest();
    return out;
}

}  // namespace ks::dkim
