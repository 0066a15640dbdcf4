// Failures of the rule engine's evaluations as exception pointers, without
// throwing: "context: message of the code".
#pragma once

#include <boost/system/error_code.hpp>

#include <exception>
#include <string>

// Empty when `error` is no failure; otherwise a cf_exception_t carrying
// `error` and the text context + ": " + the code's message, or the message
// alone for an empty context.
std::exception_ptr cf_make_exception(const boost::system::error_code& error, const std::string& context);
