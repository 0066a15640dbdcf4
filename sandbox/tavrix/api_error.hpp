// Errors of the sandbox-analysis client: the HTTP status of an unsuccessful
// answer as a system error, with the explanation the service gave.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>
#include <system_error>

namespace zx::tavrix {

namespace util {
// "HTTP": values are statuses, messages their reason phrases.
const std::error_category& http_category();
// "OpenSSL": OpenSSL's reason strings.
const std::error_category& openssl_category();
}  // namespace util

class api_error_t : public std::system_error {
public:
    using response_t = boost::beast::http::response<boost::beast::http::string_body>;

    explicit api_error_t(const response_t& response);

    const char* what() const noexcept override;

    std::string details;
};

}  // namespace zx::tavrix
