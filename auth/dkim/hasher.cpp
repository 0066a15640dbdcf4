/*
 * Wraps an OpenSSL digest context in the hasher interface and turns library failures into
 * exceptions with OpenSSL's own text. make_hasher starts a digest, update feeds it, and digest
 * ends it; clone copies the running state so that a digest can be taken midway. Each object owns
 * its context, while the algorithm descriptions are shared by the whole process.
 */
#include "auth/dkim/hasher.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace ks::dkim {

std::string openssl_error(const std::string& text)
{
    const unsigned long e = ERR_get_error();
    // The rest of this thread's queue is emptied as well, so a later failure is not reported with
    // an old error.
    ERR_clear_error();
    if (e == 0)
        return text;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return text + ": " + buf;
}

namespace {

// Fetched once: an implicit fetch by every EVP_DigestInit_ex costs a lock
// and a provider look-up per digest.
const EVP_MD* digest_of(hash_algorithm_t algorithm)
{
    // Initialised once even with several threads calling; the fetched objects are kept until the
    // process ends.
    static EVP_MD* const sha1_md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    static EVP_MD* const sha256_md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    const EVP_MD* md = algorithm == sha1 ? sha1_md : sha256_md;
    // When the fetch gave nothing, the built-in description is used, and EVP_DigestInit_ex reports
    // the failure if that does not work either.
    return md ? md : (algorithm == sha1 ? EVP_sha1() : EVP_sha256());
}

class hasher_impl_t final : public hasher_t {
public:
    explicit hasher_impl_t(hash_algorithm_t algorithm) : ctx_(EVP_MD_CTX_new())
    {
        if (!ctx_)
            throw std::runtime_error(openssl_error("Digest context creation error"));
        if (EVP_DigestInit_ex(ctx_, digest_of(algorithm), nullptr) != 1) {
            // The destructor does not run for an object whose constructor throws, so the context
            // is freed by hand.
            EVP_MD_CTX_free(ctx_);
            throw std::runtime_error(openssl_error("Hasher init error"));
        }
    }
    ~hasher_impl_t() override { EVP_MD_CTX_free(ctx_); }

    void update(const char* data, std::size_t size) override
    {
        // An empty piece is skipped, so data may be null when size is 0.
        if (size && EVP_DigestUpdate(ctx_, data, size) != 1)
            throw std::runtime_error(openssl_error("Hasher update error"));
    }

    std::string digest() override
    {
        // SHA-1 fills 20 bytes and SHA-256 fills 32; n says how many count.
        unsigned char buf[64];
        unsigned int n = 0;
        if (EVP_DigestFinal_ex(ctx_, buf, &n) != 1)
            throw std::runtime_error(openssl_error("Hasher release error"));
        return std::string(reinterpret_cast<const char*>(buf), n);
    }

    std::unique_ptr<hasher_t> clone() const override
    {
        // make_unique cannot reach the private constructor. The new context may be null, which is
        // checked next, and the unique_ptr frees the copy if the check throws.
        auto copy = std::unique_ptr<hasher_impl_t>(new hasher_impl_t(EVP_MD_CTX_new()));
        if (!copy->ctx_ || EVP_MD_CTX_copy_ex(copy->ctx_, ctx_) != 1)
            throw std::runtime_error(openssl_error("Hasher copy error"));
        return copy;
    }

private:
    // Takes over ctx without starting a digest; clone fills it from the running one.
    explicit hasher_impl_t(EVP_MD_CTX* ctx) : ctx_(ctx) {}

    EVP_MD_CTX* ctx_;
};

}  // namespace

std::unique_ptr<hasher_t> make_hasher(hash_algorithm_t algorithm)
{
    return std::make_unique<hasher_impl_t>(algorithm);
}

}  // namespace ks::dkim
