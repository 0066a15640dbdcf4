/*
 * Builds the OpenSSL contexts for accepting and for making TLS connections. Both factories start
 * from make_common, which fixes protocol version, compression and ciphers, and then add what
 * differs: certificate and key for the server, trusted CAs for the client. No state is kept
 * between calls, and a failing step throws, so a half-configured context is not returned.
 */
#include "daemon/util/ssl_context.hpp"

#include "foundation/log_escape.hpp"
#include "foundation/zx/log.hpp"

#include <boost/asio/ssl/error.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace ks::service::util {

namespace {

using boost::asio::ssl::context;

// Takes the oldest entry off OpenSSL's per-thread error queue, so it names the real cause only if
// the queue was empty before the failing call; make_common clears it first.
boost::system::error_code last_ssl_error()
{
    return {static_cast<int>(::ERR_get_error()), boost::asio::error::get_ssl_category()};
}

context make_common()
{
    ::ERR_clear_error();
    // Generic method pinned to TLS 1.2 at both ends: 1.0, 1.1 and 1.3 peers fail the handshake.
    SSL_CTX* raw = ::SSL_CTX_new(::TLS_method());
    if (!raw)
        throw boost::system::system_error(last_ssl_error(), "context");
    // ctx owns raw from here on, so the throws below free it; raw stays usable while ctx lives.
    context ctx(raw);
    if (!::SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) || !::SSL_CTX_set_max_proto_version(raw, TLS1_2_VERSION))
        throw boost::system::system_error(last_ssl_error(), "context");
    ctx.set_options(SSL_OP_NO_COMPRESSION);
    if (::SSL_CTX_set_cipher_list(raw, cipher_list) != 1)
        throw std::runtime_error(std::string("Cannot set cipher list ") + cipher_list);
    return ctx;
}

void warn_weak_rsa(context& ctx)
{
    if (zx::util::get_log_level() > zx::util::log_level_t::warning)
        return;
    // Certificate and key are borrowed from the context and must not be freed here; without a
    // certificate, key stays null and nothing is logged.
    X509* cert = ::SSL_CTX_get0_certificate(ctx.native_handle());
    EVP_PKEY* key = cert ? ::X509_get0_pubkey(cert) : nullptr;
    if (key && ::EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA && ::EVP_PKEY_get_bits(key) < 1024)
        zx::util::log(zx::util::log_level_t::warning, "Using certificate with RSA key length less than 1024 bits");
}

}  // namespace

context make_server_ssl_context(const std::string& certificate_chain, const std::string& private_key)
{
    context ctx = make_common();
    boost::system::error_code ec;
    ctx.use_certificate_chain_file(certificate_chain, ec);
    if (ec)
        throw boost::filesystem::filesystem_error("use_certificate_chain_file", certificate_chain, ec);
    warn_weak_rsa(ctx);
    // The certificate is already loaded, so OpenSSL can refuse a key of the same type that does
    // not belong to it.
    ctx.use_private_key_file(private_key, context::pem, ec);
    if (ec)
        throw boost::filesystem::filesystem_error("use_private_key_file", private_key, ec);
    ctx.set_options(context::default_workarounds);
    return ctx;
}

context make_client_ssl_context(const std::string& ca_path)
{
    context ctx = make_common();
    boost::system::error_code ec;
    if (ca_path.empty()) {
        ctx.set_default_verify_paths(ec);
        if (ec)
            throw boost::system::system_error(ec, "set_default_verify_paths");
    } else {
        boost::system::error_code st_ec;
        const auto st = boost::filesystem::status(ca_path, st_ec);
        if (!st_ec && st.type() == boost::filesystem::directory_file) {
            // OpenSSL searches the directory when it verifies a peer, so an empty one raises no
            // error here.
            ctx.add_verify_path(ca_path, ec);
            if (ec)
                throw boost::system::system_error(ec, "ca_path " + ks::util::log_escape(ca_path) + ": add_verify_path");
        } else if (!st_ec || st.type() == boost::filesystem::file_not_found) {
            // Also reached for a missing path: the load then fails with an error naming ca_path,
            // instead of falling back to the defaults.
            ctx.load_verify_file(ca_path, ec);
            if (ec)
                throw boost::system::system_error(ec,
                                                  "ca_path " + ks::util::log_escape(ca_path) + ": load_verify_file");
        } else {
            // Status unreadable (no permission on a parent): try it as a
            // directory, else the defaults.
            ctx.add_verify_path(ca_path, ec);
            if (ec) {
                ec.clear();
                ctx.set_default_verify_paths(ec);
                if (ec)
                    throw boost::system::system_error(ec, "set_default_verify_paths");
            }
        }
    }
    // Adds to the options from make_common; compression stays off.
    ctx.set_options(context::default_workarounds);
    return ctx;
}

}  // namespace ks::service::util
