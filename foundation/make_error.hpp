// The one place where an error code or a message becomes the exception
// pointer that completion callbacks report failures with.
#pragma once

#include <boost/system/error_code.hpp>

#include <exception>
#include <string>
#include <system_error>

namespace ks::util {

// A boost::system::system_error of the code (and text). Only for failures.
std::exception_ptr make_error(const boost::system::error_code& code, const std::string& text);
std::exception_ptr make_error(const boost::system::error_code& code);
// A std::runtime_error with the message.
std::exception_ptr make_error(const std::string& message);

// "OpenSSL": messages are OpenSSL's reason strings for packed error numbers.
const std::error_category& openssl_category() noexcept;

}  // namespace ks::util
