/*
 * Turns an unsuccessful HTTP answer into an exception that carries the status and a readable
 * explanation. The constructor stores the status as a code of the HTTP category and takes the text
 * from the body, else from the status line, else from the standard phrase for that status. what()
 * then shows this text. The category objects are reached through their accessor functions.
 */
#include "sandbox/tavrix/api_error.hpp"

#include "sandbox/tavrix/model.hpp"

#include <boost/beast/http/status.hpp>

#include <openssl/err.h>

#include <map>

namespace zx::tavrix {

namespace util {
namespace {

class http_category_t : public std::error_category {
public:
    const char* name() const noexcept override { return "HTTP"; }

    std::string message(int value) const override
    {
        static const std::map<int, const char*> reasons = {
            {0, "OK"},
            {400, "Bad Request"},
            {401, "Unauthorized"},
            {402, "Payment Required"},
            {403, "Forbidden"},
            {404, "Not Found"},
            {405, "Method Not Allowed"},
            {406, "Not Acceptable"},
            {407, "Proxy Authentication Required"},
            {408, "Request Timeout"},
            {409, "Conflict"},
            {410, "Gone"},
            {411, "Length Required"},
            {412, "Precondition Failed"},
            {413, "Payload Too Large"},
            {414, "URI Too Long"},
            {415, "Unsupported Media Type"},
            {416, "Range Not Satisfiable"},
            {417, "Expectation Failed"},
            {421, "Misdirected Request"},
            {422, "Unprocessable Entity"},
            {423, "Locked"},
            {424, "Failed Dependency"},
            {426, "Upgrade Required"},
            {428, "Precondition Required"},
            {429, "Too Many Requests"},
            {431, "Request Header Fields Too Large"},
            {444, "Connection Closed Without Response"},
            {451, "Unavailable For Legal Reasons"},
            {499, "Client Closed Request"},
            {500, "Internal Server Error"},
            {501, "Not Implemented"},
            {502, "Bad Gateway"},
            {503, "Service Unavailable"},
            {504, "Gateway Timeout"},
            {505, "HTTP Version Not Supported"},
            {506, "Variant Also Negotiates"},
            {507, "Insufficient Storage"},
            {508, "Loop Detected"},
            {510, "Not Extended"},
            {511, "Network Authentication Required"},
            {599, "Network Connect Timeout Error"},
        };
        // 404 gives "Not Found"; 418 and even 200 are not in the table and give "Unknown Error".
        auto it = reasons.find(value);
        return it == reasons.end() ? "Unknown Error" : it->second;
    }
};

class openssl_category_t : public std::error_category {
public:
    const char* name() const noexcept override { return "OpenSSL"; }

    std::string message(int value) const override
    {
        // OpenSSL returns null for a code it has no text for, and a std::string must not be built
        // from null.
        const char* reason = ERR_reason_error_string(static_cast<unsigned long>(value));
        return reason ? reason : "OpenSSL error";
    }
};

}  // namespace

const std::error_category& http_category()
{
    // Error categories compare by address, so codes must refer to this one object: with a second
    // instance, equal values would compare unequal.
    static const http_category_t category;
    return category;
}

const std::error_category& openssl_category()
{
    static const openssl_category_t category;
    return category;
}

}  // namespace util

api_error_t::api_error_t(const response_t& response)
    : std::system_error(static_cast<int>(response.result_int()), util::http_category()),
      details(error_details(response.body()))
{
    if (details.empty()) {
        // The phrase is a view into the response, which the exception may outlive, so it is
        // copied. If the body gave no text and the status line is a bare "HTTP/1.1 404", details
        // becomes "Not Found".
        const auto reason = response.reason();
        details =
            reason.empty() ? std::string(boost::beast::http::obsolete_reason(response.result())) : std::string(reason);
    }
}

const char* api_error_t::what() const noexcept
{
    // The pointer refers to the public details string: it is valid until that string changes or
    // the exception is destroyed.
    return details.empty() ? std::system_error::what() : details.c_str();
}

}  // namespace zx::tavrix
