/*
 * Turns error codes and messages into exception pointers for callers to pass on, and supplies the
 * error category that gives OpenSSL numbers their text. The overloads taking a code keep it inside
 * the exception, so a receiver that rethrows can still test it.
 */
#include "foundation/make_error.hpp"

#include <boost/system/system_error.hpp>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <stdexcept>

namespace ks::util {

namespace {

class openssl_category_t : public std::error_category {
public:
    // Reason strings exist only once loaded; a process that has not used
    // OpenSSL otherwise would see "OpenSSL error" for every code.
    openssl_category_t() { OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr); }
    const char* name() const noexcept override { return "OpenSSL"; }
    std::string message(int ev) const override
    {
        // Null for a number without a registered reason; a std::string must not be built from
        // null.
        const char* reason = ERR_reason_error_string(static_cast<unsigned int>(ev));
        return reason != nullptr ? reason : "OpenSSL error";
    }
};

}  // namespace

std::exception_ptr make_error(const boost::system::error_code& code, const std::string& text)
{
    return std::make_exception_ptr(boost::system::system_error(code, text));
}

std::exception_ptr make_error(const boost::system::error_code& code)
{
    return std::make_exception_ptr(boost::system::system_error(code));
}

std::exception_ptr make_error(const std::string& message)
{
    return std::make_exception_ptr(std::runtime_error(message));
}

const std::error_category& openssl_category() noexcept
{
    // Categories compare by address, so codes match only when they share this one instance.
    static const openssl_category_t instance;
    return instance;
}

}  // namespace ks::util
