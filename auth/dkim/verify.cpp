// Checking a signature against its key record: the body hash, the key's
// restrictions, then one public-key operation over the header digest.
#include "auth/dkim/hasher.hpp"
#include "auth/dkim/limits.hpp"
#include "auth/dkim/signature.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <ctime>
#include <list>
#include <memory>
#include <stdexcept>

namespace ks::dkim {
namespace {

struct ctx_free_t {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct bio_free_t {
    void operator()(BIO* p) const { BIO_free(p); }
};

const unsigned char* bytes(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Decoding a SubjectPublicKeyInfo costs about a hundred microseconds with
// OpenSSL 3's decoders, more than an RSA verification itself, and the same
// few keys sign most mail: the last RSA keys decoded are kept, per thread.
class key_cache_t {
public:
    // A hit is relinked to the front of the list, so the back stays the entry unused for longest.
    // The caller gets shared ownership, so a key in use survives its removal from the cache.
    std::shared_ptr<EVP_PKEY> find(key_type_t type, const std::string& key)
    {
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->type == type && it->key == key) {
                entries_.splice(entries_.begin(), entries_, it);
                return it->pkey;
            }
        return nullptr;
    }
    // Does not look for an existing entry, so it belongs after a find() that missed.
    void add(key_type_t type, const std::string& key, std::shared_ptr<EVP_PKEY> pkey)
    {
        entries_.push_front({type, key, std::move(pkey)});
        if (entries_.size() > key_cache_entries)
            entries_.pop_back();
    }

private:
    struct entry_t {
        key_type_t type;
        std::string key;
        std::shared_ptr<EVP_PKEY> pkey;
    };
    std::list<entry_t> entries_;
};

key_cache_t& key_cache()
{
    // One cache per thread means the list needs no lock.
    thread_local key_cache_t cache;
    return cache;
}

// libsodium rather than OpenSSL: its Ed25519 verification takes less than
// half the time of OpenSSL 3.0's here, and that check is nearly all the cost
// of an Ed25519 signature. It also refuses the non-canonical and small-order
// forms that RFC 8032 leaves open, as the reference verifiers do.
bool verify_ed25519(const std::string& signature, const std::string& key, const std::string& data)
{
    // Runs once, on first use. sodium_init() returns 1 if the library was already set up, which
    // also counts as ready.
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        throw std::runtime_error("Ed25519 verification init error");
    // libsodium reads fixed lengths through both pointers, so the sizes are tested before the
    // call. A key of the wrong length throws, which verify() turns into permerror; a signature of
    // the wrong length simply does not verify.
    if (key.size() != crypto_sign_PUBLICKEYBYTES)
        throw std::runtime_error("Ed25519 public key creation error");
    if (signature.size() != crypto_sign_BYTES)
        return false;
    return crypto_sign_verify_detached(bytes(signature), bytes(data), data.size(), bytes(key)) == 0;
}

// Takes the DER bytes of the key. verify() calls this first to learn the key size, so the call
// from verify_rsa() shortly after can be served from the cache.
std::shared_ptr<EVP_PKEY> rsa_public_key(const std::string& key)
{
    std::shared_ptr<EVP_PKEY> pkey = key_cache().find(rsa, key);
    if (!pkey) {
        std::unique_ptr<BIO, bio_free_t> bio(BIO_new(BIO_s_mem()));
        if (!bio)
            throw std::runtime_error(openssl_error("BIO create error"));
        if (key.empty() || BIO_write(bio.get(), key.data(), static_cast<int>(key.size())) <= 0)
            throw std::runtime_error(openssl_error("BIO write error"));
        pkey.reset(d2i_PUBKEY_bio(bio.get(), nullptr), EVP_PKEY_free);
        // A failed decode gives null, and a well-formed key of another type, such as EC, fails the
        // type test. Both throw before add(), so the cache holds only usable RSA keys.
        if (!pkey || EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_RSA)
            throw std::runtime_error(openssl_error("RSA verify error"));
        key_cache().add(rsa, key, pkey);
    }
    return pkey;
}

// data is the finished digest, not the message: EVP_PKEY_verify() does no hashing. The digest type
// set on the context tells it which hash the padded signature must name and how long data must be,
// 32 bytes for SHA-256.
bool verify_rsa(hash_algorithm_t hash, const std::string& signature, const std::string& key, const std::string& data)
{
    const std::shared_ptr<EVP_PKEY> pkey = rsa_public_key(key);
    std::unique_ptr<EVP_PKEY_CTX, ctx_free_t> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
    if (!ctx)
        throw std::runtime_error(openssl_error("Public key context creation error"));
    if (EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), hash == sha1 ? EVP_sha1() : EVP_sha256()) != 1)
        throw std::runtime_error(openssl_error("RSA verify error"));
    const int r = EVP_PKEY_verify(ctx.get(), bytes(signature), signature.size(), bytes(data), data.size());
    if (r == 1)
        return true;
    if (r == 0) {
        // A mismatch can leave entries in OpenSSL's per-thread error queue, where they would mix
        // with a later, unrelated error.
        ERR_clear_error();
        return false;
    }
    throw std::runtime_error(openssl_error("RSA verify error"));
}

}  // namespace

// For Ed25519 the hash argument plays no part: the digest bytes are themselves the signed message.
bool verify_digest_signature(hash_algorithm_t hash, key_type_t type, const std::string& signature,
                             const std::string& public_key, const std::string& data)
{
    if (type == ed25519)
        return verify_ed25519(signature, public_key, data);
    return verify_rsa(hash, signature, public_key, data);
}

verify_result_t signature_t::verify(const key_record_t& key) const
{
    return verify(key, static_cast<std::int64_t>(std::time(nullptr)));
}

// The order of the tests decides which result is reported when several would fail. A preset result
// beats all others, and the public-key operation runs only when everything before it has
// succeeded.
verify_result_t signature_t::verify(const key_record_t& key, std::int64_t now) const
{
    if (preset_)
        return *preset_;
    if (!hashed_)
        throw std::logic_error("DKIM signature verified before it was hashed");
    // RFC 6376 section 3.5: x= limits how long the signature may be replayed.
    if (expiration_ && now > static_cast<std::int64_t>(*expiration_) + expiry_clock_skew_seconds)
        return {fail, "signature expired"};
    if (key.revoked())
        return {permerror, "key revoked"};
    if (!key.allows_hash(hash_))
        return {permerror, "inappropriate hash algorithm"};
    if (!key.has_key_type(key_type_))
        return {permerror, "inappropriate key algorithm"};
    if (key.strict()) {
        const std::string tail = "@" + domain_;
        bool same = auid_.size() >= tail.size();
        for (std::size_t i = 0; same && i < tail.size(); ++i) {
            char a = auid_[auid_.size() - tail.size() + i], b = tail[i];
            if (a >= 'A' && a <= 'Z')
                a = static_cast<char>(a - 'A' + 'a');
            if (b >= 'A' && b <= 'Z')
                b = static_cast<char>(b - 'A' + 'a');
            same = a == b;
        }
        if (!same)
            return {permerror, "key requires domains to be the same"};
    }
    // Only RSA keys vary in size; the Ed25519 length is tested in verify_ed25519(). An RSA key
    // that cannot be decoded is already reported here, ahead of a wrong body hash.
    if (key_type_ == rsa) {
        int bits = 0;
        try {
            bits = EVP_PKEY_get_bits(rsa_public_key(key.public_key()).get());
        } catch (const std::exception& e) {
            return {permerror, std::string("signature did not verify: ") + e.what()};
        }
        if (bits < static_cast<int>(min_rsa_key_bits))
            return {permerror, "key too short: " + std::to_string(bits) + " bits"};
    }
    // The signature covers the body only through the hash written in the signature field. Without
    // this comparison a changed body would still pass.
    if (body_hash_ != body_digest_)
        return {fail, "body hash did not verify"};
    // A signature that does not match is a fail, while an exception means the check could not be
    // carried out and becomes permerror.
    try {
        if (!verify_digest_signature(hash_, key_type_, signature_, key.public_key(), header_digest_))
            return {fail, "signature did not verify"};
    } catch (const std::exception& e) {
        return {permerror, std::string("signature did not verify: ") + e.what()};
    }
    // Test mode only adds a remark to a pass; the failures above are reported as for any other
    // key.
    if (key.testing())
        return {pass, "test mode"};
    return {pass, {}};
}

}  // namespace ks::dkim
