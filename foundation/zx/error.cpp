// Error codes, the "zx.Error" category and the exception converters.
#include "foundation/zx/error.hpp"

#include "error.pb.h"

#include <boost/system/system_error.hpp>

#include <array>
#include <cstring>
#include <new>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace zx {

// Translates failures between four forms: exceptions, boost error codes, suite codes and readable
// text. Exceptions are first reduced to a boost::system::error_code by cf_error_code_of, and
// cf_proto_code_of_error_code then maps that to a suite code, so both steps decide what a record
// or exit status shows. Exception pointers take the same path after being rethrown and caught. The
// text side strips Boost's bracketed suffix first and the library prefix second, and may hand back
// pointers into per-thread buffers, which the std::string variants copy.
const char* cf_proto_error_impl_t::name() const noexcept
{
    return "zx.Error";
}

std::string cf_proto_error_impl_t::message(int ev) const
{
    if (const auto* value = ErrorCode_descriptor()->FindValueByNumber(ev))
        return cf_enum_to_lex(value);
    return "zx.Error " + std::to_string(ev);
}

const boost::system::error_category& cf_proto_error_category() noexcept
{
    // Categories are compared by address here, so there must be just this one object; a second
    // instance would make equal codes compare unequal.
    static const cf_proto_error_impl_t instance;
    return instance;
}

boost::system::error_code make_error_code(ErrorCode code) noexcept
{
    return cf_make_error_code(code);
}

}  // namespace zx

cf_exception_t::cf_exception_t(const boost::system::error_code& code, const std::string& what)
    : std::runtime_error(what), code(code)
{}

// Defined out of line, the destructor anchors the class's vtable and type information in this unit
// under the common Itanium C++ ABI.
cf_exception_t::~cf_exception_t() = default;

cf_proto_exception_t::cf_proto_exception_t(zx::ErrorCode code, const std::string& what)
    : std::runtime_error(what), code(code)
{}

cf_proto_exception_t::cf_proto_exception_t(const zx::Error& error)
    : std::runtime_error(error.has_what() ? error.what() : cf_error_code_text(error.code())), code(error.code())
{}

cf_proto_exception_t::~cf_proto_exception_t() = default;

boost::system::error_code cf_make_error_code(zx::ErrorCode code) noexcept
{
    return boost::system::error_code(static_cast<int>(code), zx::cf_proto_error_category());
}

std::string cf_enum_to_lex(const google::protobuf::EnumValueDescriptor* value)
{
    // A null descriptor gives an empty string, so callers that want the number shown for an
    // unknown value must test for null first, as cf_error_code_text does.
    if (value == nullptr)
        return {};
    const auto& options = value->options();
    if (options.HasExtension(zx::lex))
        return options.GetExtension(zx::lex);
    return value->name();
}

std::string cf_error_code_text(int code)
{
    if (const auto* value = zx::ErrorCode_descriptor()->FindValueByNumber(code))
        return cf_enum_to_lex(value);
    return std::to_string(code);
}

zx::ErrorCode cf_proto_code_of_error_code(const boost::system::error_code& code)
{
    // A suite code passes through unchanged, but only if the enum knows its number; an unknown
    // number matches no condition below and ends as EC_UNEXPECTED_ERROR.
    if (code.category() == zx::cf_proto_error_category() && zx::ErrorCode_IsValid(code.value()))
        return static_cast<zx::ErrorCode>(code.value());

    using boost::system::errc::errc_t;
    // First equivalent condition wins; equivalence is the code category's own.
    static constexpr std::pair<errc_t, zx::ErrorCode> conditions[] = {
        {boost::system::errc::success, zx::EC_OK},
        {boost::system::errc::permission_denied, zx::EC_PERMISSION_DENIED},
        {boost::system::errc::operation_not_permitted, zx::EC_PERMISSION_DENIED},
        {boost::system::errc::no_such_file_or_directory, zx::EC_NO_SUCH_ENTRY},
        {boost::system::errc::not_a_directory, zx::EC_NOT_A_DIRECTORY},
        {boost::system::errc::read_only_file_system, zx::EC_READ_ONLY_FS},
        {boost::system::errc::invalid_argument, zx::EC_INVALID_ARGUMENT},
        {boost::system::errc::file_exists, zx::EC_FILE_EXISTS},
        {boost::system::errc::address_in_use, zx::EC_NAME_ALREADY_IN_USE},
        {boost::system::errc::cross_device_link, zx::EC_CROSS_DEVICE_LINK},
        {boost::system::errc::not_enough_memory, zx::EC_NO_MEMORY},
    };
    // Comparing with a condition rather than a raw value lets system codes match too: on Linux,
    // system:13 (EACCES) equals permission_denied and gives EC_PERMISSION_DENIED. A
    // default-constructed code matches success and gives EC_OK.
    for (const auto& [condition, result] : conditions)
        if (code == boost::system::errc::make_error_condition(condition))
            return result;
    return zx::EC_UNEXPECTED_ERROR;
}

boost::system::error_code cf_error_code_of(const std::exception& e)
{
    // Filesystem errors derive from system_error and are caught by this test, so they keep their
    // original system code.
    if (const auto* se = dynamic_cast<const boost::system::system_error*>(&e))
        return se->code();
    if (const auto* pe = dynamic_cast<const cf_proto_exception_t*>(&e))
        return cf_make_error_code(pe->code);
    if (const auto* ce = dynamic_cast<const cf_exception_t*>(&e))
        return ce->code;
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr)
        return cf_make_error_code(zx::EC_NO_MEMORY);
    return cf_make_error_code(zx::EC_UNEXPECTED_ERROR);
}

boost::system::error_code cf_error_code_of_ptr(const std::exception_ptr& e)
{
    if (!e)
        return cf_make_error_code(zx::EC_OK);
    // Rethrowing is the portable way to look inside an exception_ptr; the cast chain in
    // cf_error_code_of then sees the dynamic type.
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return cf_error_code_of(ex);
    } catch (...) {
        return cf_make_error_code(zx::EC_UNEXPECTED_ERROR);
    }
}

zx::ErrorCode cf_proto_code_of(const std::exception& e)
{
    return cf_proto_code_of_error_code(cf_error_code_of(e));
}

zx::ErrorCode cf_proto_code_of_ptr(const std::exception_ptr& e)
{
    return cf_proto_code_of_error_code(cf_error_code_of_ptr(e));
}

std::exception_ptr cf_prefixed(const std::string& prefix, const std::exception_ptr& e)
{
    // Only code and text survive: the result is a cf_exception_t whatever the type of e was, so a
    // handler for the original type no longer catches it. An empty e still yields a non-empty
    // pointer.
    return std::make_exception_ptr(cf_exception_t(cf_error_code_of_ptr(e), prefix + cf_exception_ptr_text(e)));
}

std::exception_ptr cf_make_system_error(const boost::system::error_code& code)
{
    if (!code.failed())
        return {};
    return std::make_exception_ptr(boost::system::system_error(code));
}

std::exception_ptr cf_make_proto_exception(const zx::Error& error)
{
    if (!error.has_code() || error.code() == zx::EC_OK)
        return {};
    return std::make_exception_ptr(cf_proto_exception_t(error));
}

namespace {

bool is_word_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of the longest prefix "boost::" ( \w+ "::" )*, or 0 when the text
// does not begin with "boost::".
std::size_t library_prefix_length(std::string_view text)
{
    constexpr std::string_view head = "boost::";
    if (text.substr(0, head.size()) != head)
        return 0;
    // With "boost::filesystem::remove: x", pos goes from 7 to 19 past "filesystem::"; "remove" is
    // followed by a single colon, so 19 is returned and the function name stays in the text.
    std::size_t pos = head.size();
    for (;;) {
        std::size_t word = pos;
        while (word < text.size() && is_word_char(text[word]))
            ++word;
        // word may equal text.size() here; substr accepts that position and returns an empty view,
        // which ends the scan.
        if (word == pos || text.substr(word, 2) != "::")
            return pos;
        pos = word + 2;
    }
}

}  // namespace

const char* cf_plain_what(const std::exception& e)
{
    const char* what = e.what();
    const auto* se = dynamic_cast<const boost::system::system_error*>(&e);
    if (!se)
        return what;
    const std::string_view text(what);
    // The marker holds the category's name, for example " [system:", so that other brackets in the
    // message are not taken for the suffix.
    const std::string marker = std::string(" [") + se->code().category().name() + ":";
    const std::size_t at = text.find(marker);
    if (at == std::string_view::npos)
        return what;
    const std::size_t end = text.find(']', at);
    if (end == std::string_view::npos)
        return what;
    // A filesystem error puts its paths after the suffix.
    thread_local std::string plain;
    // "f: No such file or directory [system:2 at a.cpp:5]: "/x"" becomes "f: No such file or
    // directory: "/x"".
    plain.assign(text.substr(0, at));
    plain.append(text.substr(end + 1));
    return plain.c_str();
}

const char* cf_without_location(const std::exception& e)
{
    const char* what = e.what();
    const auto* se = dynamic_cast<const boost::system::system_error*>(&e);
    if (!se)
        return what;
    const std::string_view text(what);
    const std::string marker = std::string(" [") + se->code().category().name() + ":";
    const std::size_t at = text.find(marker);
    if (at == std::string_view::npos)
        return what;
    const std::size_t end = text.find(']', at);
    const std::size_t location = text.find(" at ", at);
    // An " at " found beyond the closing bracket belongs to later text, such as a path, so the
    // message is left as it is.
    if (end == std::string_view::npos || location == std::string_view::npos || location > end)
        return what;
    thread_local std::string kept;
    kept.assign(text.substr(0, location));
    // The copy resumes at the bracket itself, not after it, which keeps the suffix closed.
    kept.append(text.substr(end));
    return kept.c_str();
}

const char* cf_exception_text(const std::exception& e)
{
    const char* what = cf_plain_what(e);
    const std::string_view text(what);
    const std::size_t prefix = library_prefix_length(text);
    if (prefix == 0) {
        // The exact type is compared, so classes derived from bad_alloc keep their own what().
        if (typeid(e) == typeid(std::bad_alloc))
            return "Not enough memory";
        return what;
    }
    constexpr std::string_view dir_iterator = "boost::filesystem::directory_iterator::";
    constexpr std::string_view construct = "construct:";
    if (text.substr(0, prefix) == dir_iterator && text.substr(prefix, construct.size()) == construct) {
        // A buffer of its own is needed because text may view the one inside cf_plain_what. The
        // text "boost::filesystem::directory_iterator::construct: x" turns into "opendir: x".
        thread_local std::string opendir;
        opendir.assign("opendir:");
        opendir.append(text.substr(prefix + construct.size()));
        return opendir.c_str();
    }
    return what + prefix;
}

std::string cf_exception_ptr_text(const std::exception_ptr& e)
{
    if (!e)
        return cf_error_code_text(zx::EC_OK);
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        // The conversion to std::string copies the text at once, so the result does not depend on
        // the per-thread buffers.
        return cf_exception_text(ex);
    } catch (zx::ErrorCode code) {
        return "ErrorCode: " + cf_error_code_text(code);
    } catch (...) {
        return "Unexpected exception";
    }
}

void cf_fill_error(zx::Error& error, const std::exception_ptr& e)
{
    error.set_code(cf_proto_code_of_ptr(e));
    error.set_what(cf_exception_ptr_text(e));
}

zx::ErrorCode cf_scan_result_to_error_code(int scan_error)
{
    static const std::array<zx::ErrorCode, 51> table = [] {
        std::array<zx::ErrorCode, 51> t;
        // Filling first gives each number without an entry below, such as 5 or 35, a defined
        // result.
        t.fill(zx::EC_UNEXPECTED_ERROR);
        t[1] = zx::EC_NOT_ABSOLUTE_PATH;
        t[2] = zx::EC_NO_SUCH_ENTRY;
        t[3] = zx::EC_NOT_A_REGULAR_FILE;
        t[4] = zx::EC_NOT_A_DRIVE;
        t[6] = zx::EC_PERMISSION_DENIED;
        t[7] = t[8] = zx::EC_IO_ERROR;
        t[20] = t[21] = t[22] = t[23] = t[25] = zx::EC_UNPACKING_ERROR;
        t[26] = zx::EC_CAN_NOT_BE_CURED;
        t[30] = t[31] = t[32] = t[33] = t[34] = t[37] = t[40] = zx::EC_SCAN_LIMIT_REACHED;
        t[50] = zx::EC_NOT_A_DRIVE;
        return t;
    }();
    // The table has indices 0 to 50; the test must come before the cast, which would turn a
    // negative number into a huge index.
    if (scan_error < 1 || scan_error > 50)
        return zx::EC_UNEXPECTED_ERROR;
    return table[static_cast<std::size_t>(scan_error)];
}
