// One DKIM-Signature field of a message (RFC 6376), parsed and with both
// digests computed at construction, or later by hash(); a signature that
// cannot be parsed or hashed carries its final result instead, so every
// field yields one.
#pragma once

#include "auth/dkim/canonicalizer.hpp"
#include "auth/dkim/header_index.hpp"
#include "auth/dkim/key_record.hpp"
#include "auth/dkim/types.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ks::util {
class async_worker_t;
}

namespace ks::dkim {

class body_digests_t;

enum status_t : int { pass = 0, fail = 1, neutral = 2, temperror = 3, permerror = 4 };
const char* status_name(status_t status) noexcept;

struct verify_result_t {
    status_t status = pass;
    std::string comment;  // empty for a plain pass
};

class signature_t {
public:
    // Never throws for a bad signature; only allocation failures escape.
    signature_t(const header_index_t& index, const header_index_t::field_t& field);
    // Parsed only; hash() computes the digests later, over an index of the
    // same bytes (possibly on another thread).
    struct defer_hash_t {};
    signature_t(const header_index_t& index, const header_index_t::field_t& field, defer_hash_t);

    // Whether verify() still needs hash() first.
    bool needs_hash() const { return !preset_ && !hashed_; }
    // Computes both digests; a failure becomes the signature's result. With
    // bodies, the body digest is shared with the message's other signatures.
    void hash(const header_index_t& index, body_digests_t* bodies = nullptr);

    // Settles the signature as not verified (neutral, with the comment).
    void skip(std::string comment);

    bool has_result() const { return preset_.has_value(); }
    verify_result_t result() const { return *preset_; }
    const std::string& auid() const { return auid_; }
    const std::string& sdid() const { return domain_; }
    const std::string& selector() const { return selector_; }
    std::string key_query_name() const { return selector_ + "._domainkey." + domain_; }
    std::string encoded_signature() const;
    // std::logic_error when the digests were never computed. The first form
    // takes the time from the system clock, the second is given it (seconds
    // since the epoch) to judge x= by.
    verify_result_t verify(const key_record_t& key) const;
    verify_result_t verify(const key_record_t& key, std::int64_t now) const;

    hash_algorithm_t hash_algorithm() const { return hash_; }
    key_type_t key_type() const { return key_type_; }
    const std::vector<std::string>& signed_headers() const { return headers_; }
    std::optional<std::uint32_t> body_length() const { return length_; }
    std::optional<std::int64_t> timestamp() const { return timestamp_; }
    std::optional<std::int64_t> expiration() const { return expiration_; }
    canonic::policy_t header_policy() const { return header_policy_; }
    canonic::policy_t body_policy() const { return body_policy_; }
    const std::string& body_digest() const { return body_digest_; }
    const std::string& header_digest() const { return header_digest_; }

private:
    void parse(const header_index_t& index, const header_index_t::field_t& field);
    void hash_both(const header_index_t& index, body_digests_t* bodies);
    void hash_header(const header_index_t& index, const header_index_t::field_t& field, const std::string& b_value);

    hash_algorithm_t hash_ = sha256;
    key_type_t key_type_ = rsa;
    std::string signature_;
    std::string body_hash_;
    canonic::policy_t header_policy_ = canonic::simple;
    canonic::policy_t body_policy_ = canonic::simple;
    std::string domain_;
    std::vector<std::string> headers_;
    std::string auid_;
    std::optional<std::uint32_t> length_;
    std::string selector_;
    std::optional<std::int64_t> timestamp_;
    std::optional<std::int64_t> expiration_;
    std::string body_digest_;
    std::string header_digest_;
    std::optional<verify_result_t> preset_;
    header_index_t::field_t field_{};
    std::string b_value_;
    bool hashed_ = false;
};

// One signature per DKIM-Signature field, in message order; past the first
// max_verified_signatures that need verifying, the rest are skipped (RFC
// 6376 section 6.1 lets a verifier limit the signatures it tries).
std::vector<signature_t> find_signatures(const char* data, std::size_t size);
// Every signature, parsed only (no cap): each needs hash() before verify().
std::vector<signature_t> parse_signatures(const char* data, std::size_t size);
std::vector<signature_t> parse_signatures(const header_index_t& index);
// Skips every signature that needs verifying past the first
// max_verified_signatures; returns how many it skipped.
std::size_t skip_past_cap(std::vector<signature_t>& signatures);
// Tells bodies the digest each signature that still needs hashing will ask for.
void expect_body_digests(const std::vector<signature_t>& signatures, body_digests_t& bodies);

// The same on the worker thread, so that hashing a large body never holds
// the event loop; done runs on the worker's owner loop. keep holds the bytes
// alive until then.
using signatures_done_t = std::function<void(std::exception_ptr, std::vector<signature_t>)>;
void find_signatures_async(util::async_worker_t& worker, std::shared_ptr<const void> keep, const char* data,
                           std::size_t size, signatures_done_t done);

// hash() of a copy of signature on the worker thread; done gets the hashed
// copy, or the exception and nothing, on the worker's owner loop. index is
// that of the bytes the signature was parsed from, which keep holds alive
// until then; the message's signatures share it.
using hashed_t = std::function<void(std::exception_ptr, std::optional<signature_t>)>;
void hash_async(util::async_worker_t& worker, std::shared_ptr<const void> keep,
                std::shared_ptr<const header_index_t> index, signature_t signature, hashed_t done,
                std::shared_ptr<body_digests_t> bodies = nullptr);

// Whether the signature octets are valid over data; std::runtime_error when
// the check cannot be made (a key that is not a key, OpenSSL failures).
bool verify_digest_signature(hash_algorithm_t hash, key_type_t type, const std::string& signature,
                             const std::string& public_key, const std::string& data);

}  // namespace ks::dkim
