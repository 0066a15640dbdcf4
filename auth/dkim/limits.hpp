// The limits of DKIM verification, in one place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ks::dkim {

// The body is canonicalised and hashed in pieces of this size: large enough
// that the per-piece costs (a string, a digest update) vanish, small enough
// that memory stays flat for a body of any size.
constexpr std::size_t body_piece = 16 * 1024;
// Messages longer than this (header and body) have their header indexed,
// their signatures parsed and hashed on a worker thread: canonicalising and
// hashing runs at a few hundred megabytes per second, so 64 KiB holds the
// event loop well under a millisecond, and a hop to the worker costs more. A
// large header counts as a large body does: 16 signatures over a 56 MB header
// held the loop 0.73 s each when only the body decided.
constexpr std::size_t inline_hash_limit = 64 * 1024;
// Decoded public keys kept per thread (a key is decoded once while it is
// among the most recently used).
constexpr std::size_t key_cache_entries = 64;

// Signatures verified per message; the rest are reported neutral, not
// verified (RFC 6376 section 6.1). Each verified one can cost a key look-up
// and a public-key operation, and a sender can add signatures for free.
constexpr std::size_t max_verified_signatures = 16;

// RSA keys shorter than this verify nothing (RFC 8301 section 3.2): a
// 512-bit key is factored cheaply, so a pass with one could be forged.
constexpr unsigned min_rsa_key_bits = 1024;
// A signature whose x= lies further in the past than this has expired; the
// margin allows for a signer's clock that runs ahead.
constexpr long expiry_clock_skew_seconds = 5 * 60;
// The largest t= or x= read (RFC 6376 section 3.5 writes up to 12 digits;
// 18 are read, a longer value is refused as malformed): far beyond any
// date, and far enough from the 64-bit limit that adding the skew cannot
// overflow.
constexpr std::uint64_t max_signature_time = 999'999'999'999'999'999ULL;

// Key records kept by the event loop, most recently used first, and the
// longest a record is kept whatever its TTL says: a revoked or rotated key
// is seen within the hour.
constexpr std::size_t key_record_cache_entries = 1024;
constexpr long key_cache_max_ttl_seconds = 3600;

}  // namespace ks::dkim
