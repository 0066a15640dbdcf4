// Error codes, the "zx.Error" category and the converters between
// exceptions, codes, texts and records.
#include "foundation/zx/error.hpp"

#include "annotation.pb.h"
#include "error.pb.h"

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

namespace {

using boost::system::error_code;
using boost::system::system_category;

// Pins the numeric values, symbolic names and display texts of the error codes, then the
// converters built on them. An error enters as an exception, an exception pointer or a boost
// error_code and is reduced to a number from the enum plus a text, and that pair can be stored in
// a zx::Error record and turned back into an exception. The tests are mostly tables of input and
// expected result walked by a loop, with the row name streamed into the failure message. They
// share no mutable state, so they can run in any order.
struct code_row_t {
    int value;
    const char* name;
    // Expected from the enum lookup, the code text function and the category message alike.
    const char* text;
};

// Values are written as plain numbers, not as enum constants, so renumbering a code in the schema
// fails here instead of silently following along. The numbering has gaps, for instance 14 to 19,
// 39 and 46. The run 114 to 124 is left out because its members are checked by pattern in the
// family test below.
const code_row_t fixed_codes[] = {
    {0, "EC_OK", "Success"},
    {1, "EC_MONITOR_IPC_ERROR", "Error on monitor channel"},
    {2, "EC_ALREADY_IN_PROGRESS", "Operation is already in progress"},
    {3, "EC_IN_PENDING_STATE", "Operation is in pending state"},
    {4, "EC_INTERRUPTED_BY_USER", "Interrupted by user"},
    {5, "EC_CANCELED", "Operation canceled"},
    {6, "EC_LINK_DISCONNECTED", "Link disconnected"},
    {7, "EC_BAD_MESSAGE_SIZE", "Invalid IPC message size"},
    {8, "EC_BAD_MESSAGE_FORMAT", "Invalid IPC message format"},
    {9, "EC_NOT_READY", "Not ready"},
    {10, "EC_NOT_INSTALLED", "Component is not installed"},
    {11, "EC_UNEXPECTED_MESSAGE", "Unexpected IPC message"},
    {12, "EC_PROTOCOL_VIOLATION", "Protocol violation"},
    {13, "EC_UNKNOWN_STATE", "Subsystem state is unknown"},
    {20, "EC_NOT_ABSOLUTE_PATH", "Path must be absolute"},
    {21, "EC_NO_MEMORY", "Not enough memory"},
    {22, "EC_IO_ERROR", "IO error"},
    {23, "EC_NO_SUCH_ENTRY", "No such file or directory"},
    {24, "EC_PERMISSION_DENIED", "Permission denied"},
    {25, "EC_NOT_A_DIRECTORY", "Not a directory"},
    {26, "EC_DATA_CORRUPTED", "Data file corrupted"},
    {27, "EC_FILE_EXISTS", "File already exists"},
    {28, "EC_READ_ONLY_FS", "Read-only file system"},
    {29, "EC_NETWORK_ERROR", "Network error"},
    {30, "EC_NOT_A_DRIVE", "Not a drive"},
    {31, "EC_UNEXPECTED_EOF", "Unexpected EOF"},
    {32, "EC_FILE_WAS_CHANGED", "File was changed"},
    {33, "EC_NOT_A_REGULAR_FILE", "Not a regular file"},
    {34, "EC_NAME_ALREADY_IN_USE", "Name already in use"},
    {35, "EC_HOST_OFFLINE", "Host is offline"},
    {36, "EC_LIMIT_REACHED", "Resource limit reached"},
    {37, "EC_CROSS_DEVICE_LINK", "Mounting points are different"},
    {38, "EC_UNPACKING_ERROR", "Unpacking error"},
    {40, "EC_BASE_CORRUPTED", "Virus base corrupted"},
    {41, "EC_OLD_BASE_VERSION", "Non-supported virus database version"},
    {42, "EC_EMPTY_BASE", "Empty virus database"},
    {43, "EC_CAN_NOT_BE_CURED", "Object cannot be cured"},
    {44, "EC_INVALID_BASE_SET", "Non-supported virus database combination"},
    {45, "EC_SCAN_LIMIT_REACHED", "Scan limit reached"},
    {47, "EC_AUTH_FAILED", "Authentication failed"},
    {48, "EC_NOT_AUTHORIZED", "Authorization failed"},
    {49, "EC_INVALID_TOKEN", "Access token is invalid"},
    {50, "EC_DB_COMMON_ERROR", "DBMS general error"},
    {51, "EC_DB_OPEN_ERROR", "Cannot open database"},
    {52, "EC_DB_CONN_CLOSED", "Connection closed by DBMS"},
    {60, "EC_INVALID_ARGUMENT", "Invalid argument"},
    {61, "EC_INVALID_OPERATION", "Invalid operation"},
    {62, "EC_ROOT_ONLY", "Superuser privileges required"},
    {63, "EC_STANDALONE_MODE_ONLY", "Not allowed in central protection mode"},
    {64, "EC_NON_SUPPORTED_OS", "Non-supported OS"},
    {65, "EC_NOT_IMPLEMENTED", "Feature not implemented"},
    {66, "EC_UNKNOWN_OPTION", "Unknown option"},
    {67, "EC_UNKNOWN_SECTION", "Unknown section"},
    {68, "EC_INVALID_OPTION_VALUE", "Invalid option value"},
    {69, "EC_INVALID_STATE", "Invalid state"},
    {70, "EC_NOT_LIST_OPTION", "Only one value allowed"},
    {71, "EC_INVALID_TAG", "Tag value is invalid"},
    {80, "EC_RECORD_NOT_FOUND", "Record not found"},
    {81, "EC_RECORD_BUSY", "Record is in process now"},
    {82, "EC_QUARANTINED_FILE", "File has already been quarantined"},
    {83, "EC_NO_ZONE_IN_CLOUD", "Update zone is not provided by cloud"},
    {84, "EC_NO_ZONE_ON_DISK", "Update zone is not provided on disk"},
    {85, "EC_NO_PLEXORD_LIB", "Preload library is not available"},
    {88, "EC_APP_SUSPENDED", "Process suspended by the administrator"},
    {89, "EC_BACKUP_FAILED", "Cannot backup before update"},
    {90, "EC_BAD_VRQ_FILE", "Invalid VRQ file"},
    {91, "EC_BAD_LST_FILE", "Invalid LST file"},
    {92, "EC_BAD_LZMA_FILE", "Invalid compressed file"},
    {93, "EC_PROXY_AUTH_ERROR", "Proxy authentication error"},
    {94, "EC_NO_UPDATE_SERVERS", "No update servers available"},
    {97, "EC_NETWORK_TIMEDOUT", "Network operation timed out"},
    {98, "EC_BAD_CHECKSUM", "Invalid checksum"},
    {102, "EC_BAD_CONFIG", "Invalid configuration"},
    {104, "EC_BAD_EXECUTABLE", "Invalid executable file"},
    {105, "EC_NO_CORE_ENGINE", "Core engine is not available"},
    {106, "EC_NO_VIRUS_BASES", "No virus databases"},
    {107, "EC_APP_TERMINATED", "Process terminated by signal"},
    {108, "EC_APP_CRASHED", "Unexpected process termination"},
    {109, "EC_INCOMPATIBLE", "Incompatible software detected"},
    {110, "EC_BAD_ANTISPAM_LIB", "Invalid anti-spam library"},
    {111, "EC_NO_LINUX_NSS", "NSS is not available"},
    {112, "EC_NO_ZXS_BASES", "No web resource databases"},
    {113, "EC_NO_KERNEL_MODULE", "Kernel module is not available"},
    {125, "EC_UNEXPECTED_ERROR", "Unexpected error"},
};

// Looks every row up by number and compares the name, then asks three separate routes for the
// text: the enum descriptor, the plain code text and the error category. All three must agree for
// a declared value; they differ for undeclared ones, as the category test shows.
TEST(ErrorCodes, FixedValuesHaveTheirNamesAndDisplayTexts)
{
    const auto* descriptor = zx::ErrorCode_descriptor();
    for (const auto& row : fixed_codes) {
        const auto* value = descriptor->FindValueByNumber(row.value);
        // Stops the test on a missing value, because the next line dereferences the pointer.
        ASSERT_NE(value, nullptr) << row.name;
        EXPECT_EQ(value->name(), row.name) << row.value;
        EXPECT_EQ(cf_enum_to_lex(value), row.text) << row.name;
        EXPECT_EQ(cf_error_code_text(row.value), row.text) << row.name;
        EXPECT_EQ(zx::cf_proto_error_category().message(row.value), row.text) << row.name;
    }
    // 84 fixed rows and the family of eleven.
    EXPECT_EQ(descriptor->value_count(), 95);
}

// Checks a contiguous run of codes by the shape of their names and texts: the name starts with
// EC_NO_ and the text ends in " is not available". A new member of the run has to keep both forms.
TEST(ErrorCodes, ComponentFamilyIsDeclaredWithItsTextForm)
{
    const auto* descriptor = zx::ErrorCode_descriptor();
    std::set<std::string> names;
    for (int number = 114; number <= 124; ++number) {
        const auto* value = descriptor->FindValueByNumber(number);
        ASSERT_NE(value, nullptr) << number;
        const std::string name = value->name();
        // rfind with position 0 can match at the start of the string alone, so a result of 0 means
        // "starts with".
        EXPECT_EQ(name.rfind("EC_NO_", 0), 0u) << name;
        const std::string text = cf_enum_to_lex(value);
        const std::string suffix = " is not available";
        // The text must be strictly longer than the suffix. This demands a component name in front
        // of it and also keeps the subtraction in the substr call below from wrapping around.
        ASSERT_GT(text.size(), suffix.size()) << name;
        EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix) << name;
        names.insert(name);
    }
    // 114 to 124 inclusive is 11 numbers, so a smaller set would mean that two of them share a
    // name.
    EXPECT_EQ(names.size(), 11u);
}

// Feeds hand-made wire bytes to the parser instead of using set_code, which is the way to present
// a number that the enum does not declare. The bytes are well formed in all rows, so a failed
// parse comes from the value: 46 lies in a gap and 126 is one past the last code.
TEST(ErrorCodes, RecordParsesDeclaredValuesAndRejectsUndeclaredOnes)
{
    struct row_t {
        const char* name;
        int code;
        bool parses;
    } rows[] = {
        {"family value", 118, true},
        {"unexpected error", 125, true},
        {"gap in the table", 46, false},
        {"beyond the table", 126, false},
    };
    for (const auto& row : rows) {
        // field 1, varint
        std::string wire = {'\x08', static_cast<char>(row.code)};
        zx::Error error;
        EXPECT_EQ(error.ParseFromString(wire), row.parses) << row.name;
        // After a failed parse the content of the record is not a result to rely on, so the code
        // is compared for accepted rows alone.
        if (row.parses) {
            EXPECT_EQ(error.code(), row.code) << row.name;
        }
    }
}

// An enum value without a display text yields its own name, and a null descriptor yields an empty
// string. The null case matters because FindValueByNumber returns null for an undeclared number,
// and its result can be passed on directly.
TEST(ErrorCodes, EnumToLexFallsBackToTheValueName)
{
    // LexHint values carry no display text.
    EXPECT_EQ(cf_enum_to_lex(zx::LexHint_descriptor()->FindValueByNumber(zx::HINT_MAP)), "HINT_MAP");
    EXPECT_EQ(cf_enum_to_lex(nullptr), "");
}

// Declared values give the same text from both functions. For undeclared ones the category puts
// its name in front, so 46 becomes "zx.Error 46", while cf_error_code_text returns the bare number
// "46". Negative values follow the same rule.
TEST(ErrorCategory, NameMessagesAndFailure)
{
    const auto& category = zx::cf_proto_error_category();
    EXPECT_STREQ(category.name(), "zx.Error");
    // The category has to be one object. Boost compares categories without an id by address, so a
    // second instance would make equal codes compare unequal.
    EXPECT_EQ(&category, &zx::cf_proto_error_category());
    struct row_t {
        int value;
        const char* message;
        const char* code_text;
    } rows[] = {
        {300, "zx.Error 300", "300"},
        {-5, "zx.Error -5", "-5"},
        {107, "Process terminated by signal", "Process terminated by signal"},
        {46, "zx.Error 46", "46"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(category.message(row.value), row.message) << row.value;
        EXPECT_EQ(cf_error_code_text(row.value), row.code_text) << row.value;
    }
    // Zero counts as success in this category as it does for errno values, which lets callers test
    // failed() without knowing where a code came from.
    EXPECT_FALSE(cf_make_error_code(zx::EC_OK).failed());
    EXPECT_TRUE(cf_make_error_code(zx::EC_BAD_CONFIG).failed());
    // Copy initialization compiles just because the enum is registered with Boost as an error code
    // enum. Without that registration, code that returns or assigns a bare enum value as an
    // error_code would stop building.
    const error_code implicit = zx::EC_IO_ERROR;
    EXPECT_EQ(implicit, cf_make_error_code(zx::EC_IO_ERROR));
    EXPECT_EQ(implicit.category(), category);
}

// Reduces a code of any category to a number the enum declares. Values in the zx category pass
// through if declared and otherwise become 125, so 200 and 46 both end there. Errno values are
// translated by meaning: EACCES and EPERM both give 24, so the way back is not unique, and ENOSPC,
// which has no counterpart, gives 125. Zero stays 0 in both categories. ENOENT must give 23 from
// the system category, the generic one and a wrapped standard library code.
TEST(ErrorConversion, ErrorCodeToProtoCode)
{
    struct row_t {
        const char* name;
        error_code code;
        int want;
    } rows[] = {
        {"zx value", cf_make_error_code(zx::EC_BAD_CONFIG), 102},
        {"zx zero", error_code(0, zx::cf_proto_error_category()), 0},
        {"zx undeclared 200", error_code(200, zx::cf_proto_error_category()), 125},
        {"zx undeclared 46", error_code(46, zx::cf_proto_error_category()), 125},
        {"system success", error_code(0, system_category()), 0},
        {"EACCES", error_code(EACCES, system_category()), 24},
        {"EPERM", error_code(EPERM, system_category()), 24},
        {"ENOENT", error_code(ENOENT, system_category()), 23},
        {"ENOTDIR", error_code(ENOTDIR, system_category()), 25},
        {"EROFS", error_code(EROFS, system_category()), 28},
        {"EINVAL", error_code(EINVAL, system_category()), 60},
        {"EEXIST", error_code(EEXIST, system_category()), 27},
        {"EADDRINUSE", error_code(EADDRINUSE, system_category()), 34},
        {"EXDEV", error_code(EXDEV, system_category()), 37},
        {"ENOMEM", error_code(ENOMEM, system_category()), 21},
        {"ENOSPC", error_code(ENOSPC, system_category()), 125},
        {"generic ENOENT", error_code(ENOENT, boost::system::generic_category()), 23},
        {"std::error_code ENOENT", error_code(std::error_code(ENOENT, std::generic_category())), 23},
    };
    for (const auto& row : rows) {
        const int got = cf_proto_code_of_error_code(row.code);
        EXPECT_EQ(got, row.want) << row.name << ": got " << got << ", want " << row.want;
    }
}

// Builds an exception pointer from a value. The parameter is taken by value with its deduced type,
// so a derived exception is stored as what it is; passing it through a reference to a base class
// would slice it and defeat the rows that depend on the exact type.
template <typename E>
std::exception_ptr thrown(E e)
{
    return std::make_exception_ptr(std::move(e));
}

// Runs three functions over the same pointer, which must agree: the code, the text, and the record
// filled with both. An empty pointer means success. Exceptions that carry an error code go through
// the code translation, so EADDRINUSE gives 34, and other standard exceptions become 125 with
// their own text. A thrown bare enum value is treated as unexpected as well: its code is 125, not
// 102, and the value survives in the text.
TEST(ErrorConversion, ExceptionPointerToCodeAndText)
{
    // Kept in a variable because the row needs it twice, once as the thrown exception and once to
    // compute the expected text. That row therefore checks that the pointer route and the
    // reference route agree, not the wording.
    const auto fs_error = boost::filesystem::filesystem_error("status", "/x", error_code(ENOENT, system_category()));
    struct row_t {
        const char* name;
        std::exception_ptr e;
        int want_code;
        // For std::bad_alloc itself this is the display text of code 21, whereas a class derived
        // from it keeps its own what() text although it maps to the same code.
        std::string want_text;
    } rows[] = {
        {"empty", nullptr, 0, "Success"},
        {"bad_alloc", thrown(std::bad_alloc()), 21, "Not enough memory"},
        {"derived from bad_alloc", thrown(std::bad_array_new_length()), 21, std::bad_array_new_length().what()},
        {"runtime_error", thrown(std::runtime_error("it broke")), 125, "it broke"},
        {"system_error EADDRINUSE",
         thrown(boost::system::system_error(error_code(EADDRINUSE, system_category()), "bind")), 34,
         "bind: Address already in use"},
        {"filesystem_error", thrown(fs_error), 23, cf_exception_text(fs_error)},
        {"proto exception", thrown(cf_proto_exception_t(zx::EC_BAD_CONFIG, "bad")), 102, "bad"},
        {"framework exception zx", thrown(cf_exception_t(cf_make_error_code(zx::EC_AUTH_FAILED), "auth")), 47, "auth"},
        {"framework exception errno", thrown(cf_exception_t(error_code(EACCES, system_category()), "denied")), 24,
         "denied"},
        {"bare error code", thrown(zx::EC_BAD_CONFIG), 125, "ErrorCode: Invalid configuration"},
        {"bare undeclared code", thrown(static_cast<zx::ErrorCode>(300)), 125, "ErrorCode: 300"},
        {"int", thrown(42), 125, "Unexpected exception"},
    };
    for (const auto& row : rows) {
        const int got = cf_proto_code_of_ptr(row.e);
        EXPECT_EQ(got, row.want_code) << row.name << ": got " << got << ", want " << row.want_code;
        EXPECT_EQ(cf_exception_ptr_text(row.e), row.want_text) << row.name;

        // A new record per row, so no field set by an earlier row can hide one that was not
        // filled.
        zx::Error record;
        cf_fill_error(record, row.e);
        EXPECT_EQ(record.code(), row.want_code) << row.name;
        EXPECT_EQ(record.what(), row.want_text) << row.name;
    }
}

// Getting the error_code out of an exception does not translate it: ENOSPC comes back in the
// system category with its value intact, although the enum has no counterpart and the number
// converter would give 125. Callers that need the exact errno have to use this function. A null
// pointer gives EC_OK in the zx category, which is not a failure.
TEST(ErrorConversion, ErrorCodeOfKeepsForeignCategories)
{
    const error_code enospc(ENOSPC, system_category());
    EXPECT_EQ(cf_error_code_of(boost::system::system_error(enospc)), enospc);
    EXPECT_EQ(cf_error_code_of_ptr(nullptr), cf_make_error_code(zx::EC_OK));
    EXPECT_FALSE(cf_error_code_of_ptr(nullptr).failed());
    EXPECT_EQ(cf_proto_code_of(std::runtime_error("x")), zx::EC_UNEXPECTED_ERROR);
}

// The text is cut at the front while it begins with Boost qualifiers. "boost::asio::connect
// failed" loses "boost::" and "asio::", since both are followed by a double colon, and leaves
// "connect failed". A word followed by a single colon ends the prefix and stays, as
// "bad_any_cast:" does. Qualifiers further inside the text are untouched. The constructor of the
// directory iterator is the special case: "construct" is replaced by "opendir", while "increment"
// keeps its name.
TEST(ErrorText, LibraryPrefixesAreRemoved)
{
    struct row_t {
        const char* name;
        std::string what;
        std::string want;
    } rows[] = {
        {"asio word", "boost::asio::connect failed", "connect failed"},
        {"filesystem status", "boost::filesystem::status: Permission denied: \"/x\"",
         "status: Permission denied: \"/x\""},
        {"single colon keeps the word", "boost::bad_any_cast: failed conversion using boost::any_cast",
         "bad_any_cast: failed conversion using boost::any_cast"},
        {"directory iterator", "boost::filesystem::directory_iterator::construct: No such file: \"/d\"",
         "opendir: No such file: \"/d\""},
        {"directory iterator, other operation", "boost::filesystem::directory_iterator::increment: boom",
         "increment: boom"},
        {"prefix only", "boost::", ""},
        {"not at the start", "error in boost::asio::read", "error in boost::asio::read"},
        {"no prefix", "plain text", "plain text"},
        {"empty", "", ""},
    };
    for (const auto& row : rows) {
        // Must stay alive through the comparison, since the returned text is a plain pointer that
        // may lead into the exception.
        const std::runtime_error e(row.what);
        EXPECT_EQ(std::string(cf_exception_text(e)), row.want) << row.name;
    }
}

// Uses an exception raised by the library itself, because the table above relies on a hand-written
// prefix. If Boost words the failure differently, this test notices it. The path must not exist on
// the machine running the test.
TEST(ErrorText, RealDirectoryIteratorFailureReadsAsOpendir)
{
    try {
        boost::filesystem::directory_iterator it("/nonexistent-ks-test-dir");
        // Without this line a successful construction would skip the handler and the test would
        // pass with nothing checked.
        FAIL() << "iteration of a missing directory succeeded";
    } catch (const boost::filesystem::filesystem_error& e) {
        const std::string text = cf_exception_text(e);
        EXPECT_EQ(text.rfind("opendir:", 0), 0u) << "got " << text << " from " << e.what();
        // The missing directory reports ENOENT, which the code translation turns into 23.
        EXPECT_EQ(cf_proto_code_of(e), zx::EC_NO_SUCH_ENTRY);
    }
}

// Boost appends the category and value in brackets to the text of a system error, and the source
// location too if the code has one. Both parts go, and the caller's words and the description
// stay. Removal depends on the exception type and not on the look of the text, as the last check
// shows.
TEST(ErrorText, SystemErrorsLoseTheCodeAndLocationSuffix)
{
    const boost::system::error_code refused(ECONNREFUSED, boost::system::system_category());
    const boost::system::system_error plain(refused, "connect");
    EXPECT_STREQ(cf_exception_text(plain), "connect: Connection refused");

    // Static storage is needed because an error_code keeps the pointer to the location and not a
    // copy of it.
    BOOST_STATIC_CONSTEXPR boost::source_location here = BOOST_CURRENT_LOCATION;
    const boost::system::error_code located(ENOTSOCK, boost::system::system_category(), &here);
    const boost::system::system_error with_location(located, "read failed");
    EXPECT_STREQ(cf_exception_text(with_location), "read failed: Socket operation on non-socket")
        << with_location.what();

    try {
        boost::filesystem::directory_iterator it("/nonexistent-ks-test-dir");
        FAIL() << "iteration of a missing directory succeeded";
    } catch (const boost::filesystem::filesystem_error& e) {
        // The quoted path has to survive, so the suffix cannot be removed by cutting the text off
        // at the bracket.
        EXPECT_EQ(std::string(cf_exception_text(e)), "opendir: No such file or directory: \"/nonexistent-ks-test-dir\"")
            << e.what();
    }
    // Text that only looks like the suffix stays when the exception is no system error.
    const std::runtime_error other("x [system:2]");
    EXPECT_STREQ(cf_exception_text(other), "x [system:2]");
}

// The list-file texts of scripts keep the code that Boost writes after the
// description; only a source location in it goes.
TEST(ErrorText, LocationOnlyStripping)
{
    // Static for the same reason as above: the error_code built in the second row holds its
    // address.
    BOOST_STATIC_CONSTEXPR boost::source_location here = BOOST_CURRENT_LOCATION;
    struct row_t {
        const char* name;
        // A callable, so the exception is built when the row is checked and lives just long enough
        // for its text to be copied.
        std::function<std::string()> what;  // the text of the exception thrown
        std::string want;
    };
    // The parameter is the base class, so the function under test has to find out at run time
    // whether it got a system error. The result is copied to a string before the temporary
    // exception is destroyed.
    const auto text_of = [](const std::exception& e) { return std::string(cf_without_location(e)); };
    const row_t rows[] = {
        {"no location",
         [&] {
             return text_of(boost::system::system_error(ENOENT, boost::system::system_category(), "Cannot open /l"));
         },
         "Cannot open /l: No such file or directory [system:2]"},
        {"with a location",
         [&] {
             // The description keeps "[system:88]", the Linux value of ENOTSOCK, and loses what
             // follows the number inside the brackets. The last row has the same look but comes
             // from a runtime_error, so it stays whole.
             const boost::system::error_code located(ENOTSOCK, boost::system::system_category(), &here);
             return text_of(boost::system::system_error(located, "read failed"));
         },
         "read failed: Socket operation on non-socket [system:88]"},
        {"no system error", [&] { return text_of(std::runtime_error("x [system:2 at y]")); }, "x [system:2 at y]"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.what(), row.want) << row.name;
}

// The opendir text is assembled and is not part of the exception's own string, so it needs storage
// that outlives the call. This test requires that storage to be separate per thread: with a shared
// buffer the pointer held here would read "opendir: second" after the other thread ran.
TEST(ErrorText, OpendirTextBelongsToTheCallingThread)
{
    const std::runtime_error a("boost::filesystem::directory_iterator::construct: first");
    // Deliberately kept as a pointer and not copied, since a copy would hide an overwrite by the
    // other thread.
    const char* mine = cf_exception_text(a);
    std::string theirs;
    std::thread([&] {
        const std::runtime_error b("boost::filesystem::directory_iterator::construct: second");
        // Copied inside the thread, because its exception and its thread-local storage are gone
        // after the join.
        theirs = cf_exception_text(b);
    }).join();
    EXPECT_STREQ(mine, "opendir: first");
    EXPECT_EQ(theirs, "opendir: second");
}

// Goes the opposite way to cf_fill_error. A record without a code, or with code 0, gives an empty
// pointer even if it has a text, so the code alone decides whether there is an error. With a
// failure code the record's text becomes what(), and if it is missing the display text of the code
// stands in.
TEST(ErrorRecord, ProtoExceptionsFromRecords)
{
    struct row_t {
        const char* name;
        // Optional, so a row can leave the field unset, which differs from setting it to 0 or to
        // an empty text.
        std::optional<int> code;
        std::optional<std::string> what;
        bool empty;
        std::string want_text;
    } rows[] = {
        {"no code", std::nullopt, std::string("text"), true, ""},
        {"ok with text", 0, std::string("still fine"), true, ""},
        {"code without text", zx::EC_NO_SUCH_ENTRY, std::nullopt, false, "No such file or directory"},
        {"code with text", zx::EC_NO_SUCH_ENTRY, std::string("/var/x"), false, "/var/x"},
        {"family code", 120, std::nullopt, false, cf_error_code_text(120)},
    };
    for (const auto& row : rows) {
        zx::Error record;
        if (row.code)
            record.set_code(static_cast<zx::ErrorCode>(*row.code));
        if (row.what)
            record.set_what(*row.what);
        const std::exception_ptr e = cf_make_proto_exception(record);
        ASSERT_EQ(!e, row.empty) << row.name;
        // Rethrowing an empty pointer is undefined, so rows that expect none end here.
        if (!e)
            continue;
        // An exception of another type is not caught here and leaves the test body, which
        // GoogleTest reports as a failure.
        try {
            std::rethrow_exception(e);
        } catch (const cf_proto_exception_t& ex) {
            // The optional is known to hold a value: the one row without a code expects an empty
            // pointer and has left the loop.
            EXPECT_EQ(ex.code, *row.code) << row.name;
            EXPECT_EQ(std::string(ex.what()), row.want_text) << row.name;
        }
    }
}

// Success gives an empty pointer in either category, so the result can be tested like a flag. A
// failure comes back from the pointer with category and value unchanged, and is translated to a
// number, here 28 for EROFS, when that is asked for.
TEST(ErrorRecord, SystemErrorPointerOnlyForFailures)
{
    EXPECT_FALSE(cf_make_system_error(error_code()));
    EXPECT_FALSE(cf_make_system_error(cf_make_error_code(zx::EC_OK)));
    const error_code code(EROFS, system_category());
    const std::exception_ptr e = cf_make_system_error(code);
    ASSERT_TRUE(e);
    EXPECT_EQ(cf_error_code_of_ptr(e), code);
    EXPECT_EQ(cf_proto_code_of_ptr(e), zx::EC_READ_ONLY_FS);
}

// Several scan kinds share one code: 20 to 23 and 25 become 38, 30 to 34, 37 and 40 become 45, and
// both 4 and 50 become 30. Numbers without a mapping give 125, including those between mapped ones
// such as 24, as well as 0, negative values and large ones. The result is therefore a usable code
// for whatever number the scanner reports.
TEST(ScanErrors, KindsMapToErrorCodes)
{
    struct row_t {
        int scan_error;
        int want;
    } rows[] = {
        {1, 20},   {2, 23},   {3, 33},  {4, 30},   {5, 125}, {6, 24},   {7, 22},    {8, 22},  {9, 125},
        {19, 125}, {20, 38},  {21, 38}, {22, 38},  {23, 38}, {24, 125}, {25, 38},   {26, 43}, {27, 125},
        {30, 45},  {31, 45},  {32, 45}, {33, 45},  {34, 45}, {35, 125}, {36, 125},  {37, 45}, {38, 125},
        {40, 45},  {41, 125}, {50, 30}, {51, 125}, {0, 125}, {-1, 125}, {100, 125},
    };
    for (const auto& row : rows) {
        const int got = cf_scan_result_to_error_code(row.scan_error);
        EXPECT_EQ(got, row.want) << "scan error " << row.scan_error << ": got " << got << ", want " << row.want;
    }
}

}  // namespace
