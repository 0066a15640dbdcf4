// The error vocabulary of the daemon: suite-wide error codes (zx::ErrorCode,
// also the process exit status), the "zx.Error" category that lets them travel
// as boost::system::error_code, the two framework exceptions and the
// converters between exceptions, codes, texts and zx::Error records.
//
// The enum is only declared here, to keep protobuf out of most translation
// units; include "error.pb.h" for the named values (zx::EC_BAD_CONFIG, ...)
// and for zx::Error itself. A bare zx::ErrorCode may be thrown to end the
// process with that status.
#pragma once

#include <boost/system/error_code.hpp>

#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace google::protobuf {
class EnumValueDescriptor;
}

namespace zx {

enum ErrorCode : int;  // defined in error.pb.h
class Error;           // defined in error.pb.h

class cf_proto_error_impl_t : public boost::system::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int ev) const override;
};

// The one instance of the "zx.Error" category.
const boost::system::error_category& cf_proto_error_category() noexcept;

// Lets `boost::system::error_code ec = zx::EC_IO_ERROR;` pick the category.
boost::system::error_code make_error_code(ErrorCode code) noexcept;

}  // namespace zx

namespace boost::system {
template <>
struct is_error_code_enum<zx::ErrorCode> : std::true_type {};
}  // namespace boost::system

// The framework's exception: any error code with a text of its own.
class cf_exception_t : public std::runtime_error {
public:
    cf_exception_t(const boost::system::error_code& code, const std::string& what);
    ~cf_exception_t() override;

    boost::system::error_code code;
};

// The exception that carries a suite error code.
class cf_proto_exception_t : public std::runtime_error {
public:
    cf_proto_exception_t(zx::ErrorCode code, const std::string& what);
    // what() is the record's text when present, else the code's display text.
    explicit cf_proto_exception_t(const zx::Error& error);
    ~cf_proto_exception_t() override;

    zx::ErrorCode code;
};

boost::system::error_code cf_make_error_code(zx::ErrorCode code) noexcept;

// The value's `lex` display text, else its name.
std::string cf_enum_to_lex(const google::protobuf::EnumValueDescriptor* value);
// Display text of a zx::ErrorCode number, or the number in decimal.
std::string cf_error_code_text(int code);

zx::ErrorCode cf_proto_code_of_error_code(const boost::system::error_code& code);
boost::system::error_code cf_error_code_of(const std::exception& e);
boost::system::error_code cf_error_code_of_ptr(const std::exception_ptr& e);
zx::ErrorCode cf_proto_code_of(const std::exception& e);
zx::ErrorCode cf_proto_code_of_ptr(const std::exception_ptr& e);

// The same failure told behind prefix ("Lookup: ..."): a cf_exception_t with
// the code of e, so that whoever reads it still sees whose failure it was.
std::exception_ptr cf_prefixed(const std::string& prefix, const std::exception_ptr& e);

// Empty for a code that is no failure, else a boost::system::system_error.
std::exception_ptr cf_make_system_error(const boost::system::error_code& code);
// Empty for a record without code or with EC_OK, else a cf_proto_exception_t.
std::exception_ptr cf_make_proto_exception(const zx::Error& error);

// The text under which an exception is logged: library name prefixes
// ("boost::filesystem::") removed. Points into the exception or into a
// per-thread string valid until this thread's next call.
const char* cf_exception_text(const std::exception& e);

// what() without the " [category:value at file:line]" that Boost 1.79 and later
// put into a system_error's text; other exceptions keep what() unchanged.
// The result is valid until the calling thread's next call.
const char* cf_plain_what(const std::exception& e);
// what() of a system_error with only the " at file:line ..." part of that
// suffix removed: "text: description [system:2]"; other exceptions keep
// what() unchanged. Valid until the calling thread's next call.
const char* cf_without_location(const std::exception& e);
// "Success" for an empty pointer, "ErrorCode: <text>" for a thrown bare code,
// "Unexpected exception" for anything that is no std::exception.
std::string cf_exception_ptr_text(const std::exception_ptr& e);

// Sets both fields of the record from the pointer (EC_OK, "Success" when empty).
void cf_fill_error(zx::Error& error, const std::exception_ptr& e);

// A threat scan's error kind (zx::ScanError number) as an error code.
zx::ErrorCode cf_scan_result_to_error_code(int scan_error);
