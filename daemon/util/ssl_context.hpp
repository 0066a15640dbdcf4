// The two factories behind every TLS connection of the daemon, so that all of
// them share one protocol version (TLS 1.2 only), one cipher list and one set
// of options. Callers build them inside apply: a bad setting fails the pass.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <string>

namespace ks::service::util {

// The one cipher list of the daemon.
inline constexpr const char* cipher_list = "TLSv1:TLSv1.2:!RC4:!3DES:!SHA1:!eNULL:!LOW:!MEDIUM:@STRENGTH";

// For accepting TLS: the PEM certificate chain (certificate first) and key.
boost::asio::ssl::context make_server_ssl_context(const std::string& certificate_chain, const std::string& private_key);

// For connecting with TLS: the CA file or hashed directory, or the system's
// default locations for an empty path. Sets no verification mode: peer and
// host-name checks belong to the connections.
boost::asio::ssl::context make_client_ssl_context(const std::string& ca_path);

}  // namespace ks::service::util
