#include "foundation/password.hpp"

#include "foundation/zx/error.hpp"

#include "error.pb.h"

#include <boost/system/system_error.hpp>

#include <openssl/evp.h>
#include <openssl/hmac.h>

std::string cf_hmac_password(const std::string& key, const std::string& message)
{
    unsigned char digest[64];
    unsigned int digest_size = 0;
    // A null key pointer would make OpenSSL fail for an empty key.
    static const unsigned char no_key = 0;
    const void* key_data = key.empty() ? &no_key : static_cast<const void*>(key.data());
    if (HMAC(EVP_sha256(), key_data, static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &digest_size) == nullptr)
        throw boost::system::system_error(cf_make_error_code(zx::EC_UNEXPECTED_ERROR), "Cannot compute password");
    // Eight Base64 characters carry exactly the first six bytes, so encoding
    // six gives the eight characters with no padding.
    unsigned char text[9] = {};
    const int used = digest_size < 6 ? static_cast<int>(digest_size) : 6;
    const int length = EVP_EncodeBlock(text, digest, used);
    std::string password(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
    while (!password.empty() && password.back() == '=')
        password.pop_back();
    return password.substr(0, 8);
}
