// smtp_hook result tables read into verdicts: every error text of the reader
// in one table, then what the accepted alternatives carry.
#include <gtest/gtest.h>

#include <lua.hpp>

#include "lua/zx/state.hpp"
#include "policy/smtp/result.hpp"
#include "tests/lua/lua_fixture.hpp"

namespace {

using ks::lua::smtp::parse_result;
using ks::lua::smtp::verdict_t;

// Runs a Lua snippet and hands its result to parse_result. One object serves a whole table of
// rows, so read clears whatever the previous row left on the Lua stack.
struct result_env_t {
    result_env_t()
    {
        // The standard libraries must be open because a row calls setmetatable.
        luaL_openlibs(L);
        zx::lua::init_state(L);
    }
    // Runs code (which returns the hook's result) and reads what it returned.
    verdict_t read(const std::string& code, std::string& error)
    {
        // The result of the previous read is still on the stack, since nothing pops it. Clearing
        // it here leaves parse_result with just the value of this script.
        lua_settop(L, 0);
        error = ks::lua::test::run(L, code, 1);
        // A script that does not run throws instead of reporting through error. Otherwise a typo
        // in a row would look like an error text of the reader. The throw sits outside the try
        // below, so that catch cannot swallow it.
        if (!error.empty())
            throw std::runtime_error("script: " + error);
        // Taken after the script ran, so the comparison below measures parse_result alone. It is
        // checked on success and on failure, because an early exit by exception is where values
        // are easily left behind.
        const int top = lua_gettop(L);
        try {
            auto v = parse_result(L);
            EXPECT_EQ(lua_gettop(L), top) << "the stack must stay as it was: " << code;
            return v;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(lua_gettop(L), top) << "the stack must stay as it was: " << code;
            error = e.what();
        }
        // After a failed parse the caller gets a default verdict, which holds the first
        // alternative, the same index 0 as a real accept. Callers must look at error before they
        // trust the verdict.
        return verdict_t{};
    }
    // Must stay declared before L: members are initialised in declaration order and L is taken
    // from this pointer. L is a borrowed view and is not to be closed separately.
    zx::lua::state_ptr_t owned = zx::lua::new_state();
    lua_State* L = owned.get();
};

// Texts are compared whole, so the nesting of prefixes counts too: list key, then 1-based index,
// then the fault inside the element. A second added field without a value gives Key
// "added_fields", Index 2, then the complaint about "value".
TEST(SmtpResult, ErrorTexts)
{
    struct row_t {
        const char* name;
        const char* code;
        const char* want;
    };
    // Some rows pin less obvious rules. An index must be a Lua integer, so 2.0 is refused like
    // 1.5, and the text reads "Expected number, got number" because both subtypes share one type
    // name. False is not the same as an absent modifications key. An action supplied through
    // __index counts as nil, so metatables are not consulted.
    const row_t rows[] = {
        {"number result", "return 5", "Expected table, got number"},
        {"nil result", "return nil", "Expected table, got nil"},
        {"string result", "return 'accept'", "Expected table, got string"},
        {"no action", "return {}", "Value of invalid type found at key \"action\": Expected string, got nil"},
        {"action not a string", "return {action = 1}",
         "Value of invalid type found at key \"action\": Expected string, got number"},
        {"unknown action", "return {action = 'reject'}", "Unknown action: reject"},
        {"action case counts", "return {action = 'ACCEPT'}", "Unknown action: ACCEPT"},
        {"added recipients not a table", "return {action = 'accept', added_recipients = 'a@b'}",
         "Key \"added_recipients\": Value of invalid type found at key \"added_recipients\": Expected table, got "
         "string"},
        {"deleted recipient boolean", "return {action = 'accept', deleted_recipients = {true}}",
         "Key \"deleted_recipients\": Index 1: Expected string, got boolean"},
        {"recipient number", "return {action = 'accept', added_recipients = {'a@b', 7}}",
         "Key \"added_recipients\": Index 2: Expected string, got number"},
        {"modifications not a table", "return {action = 'accept', modifications = 'x'}",
         "Value of invalid type found at key \"modifications\": Expected table, got string"},
        {"modifications false", "return {action = 'accept', modifications = false}",
         "Value of invalid type found at key \"modifications\": Expected table, got boolean"},
        {"new body not a string", "return {action = 'accept', modifications = {new_body = 1}}",
         "Value of invalid type found at key \"new_body\": Expected string, got number"},
        {"added fields a text", "return {action = 'accept', modifications = {added_fields = 'x'}}",
         "Key \"added_fields\": Value of invalid type found at key \"added_fields\": Expected table, got string"},
        {"changed fields a text", "return {action = 'accept', modifications = {changed_fields = 'x'}}",
         "Key \"changed_fields\": Value of invalid type found at key \"changed_fields\": Expected table, got string"},
        {"inserted fields a number", "return {action = 'accept', modifications = {inserted_fields = 3}}",
         "Key \"inserted_fields\": Value of invalid type found at key \"inserted_fields\": Expected table, got number"},
        {"added field element not a table", "return {action = 'accept', modifications = {added_fields = {'X-A: 1'}}}",
         "Key \"added_fields\": Index 1: Expected table, got string"},
        {"second added field without value",
         "return {action = 'accept', modifications = {added_fields = {{name = 'A', value = '1'}, {name = 'B'}}}}",
         "Key \"added_fields\": Index 2: Value of invalid type found at key \"value\": Expected string, got nil"},
        {"added field without name", "return {action = 'accept', modifications = {added_fields = {{value = '1'}}}}",
         "Key \"added_fields\": Index 1: Value of invalid type found at key \"name\": Expected string, got nil"},
        {"changed field index a text",
         "return {action = 'accept', modifications = {changed_fields = {{index = '1', name = 'A', value = 'v'}}}}",
         "Key \"changed_fields\": Index 1: Value of invalid type found at key \"index\": Expected number, got string"},
        {"changed field index with fraction",
         "return {action = 'accept', modifications = {changed_fields = {{index = 1.5, name = 'A', value = 'v'}}}}",
         "Key \"changed_fields\": Index 1: Value of invalid type found at key \"index\": Expected number, got number"},
        {"changed field index a float",
         "return {action = 'accept', modifications = {changed_fields = {{index = 2.0, name = 'A', value = 'v'}}}}",
         "Key \"changed_fields\": Index 1: Value of invalid type found at key \"index\": Expected number, got number"},
        {"changed field without index",
         "return {action = 'accept', modifications = {changed_fields = {{name = 'A', value = 'v'}}}}",
         "Key \"changed_fields\": Index 1: Value of invalid type found at key \"index\": Expected number, got nil"},
        {"inserted field name a table",
         "return {action = 'accept', modifications = {inserted_fields = {{index = 1, name = {}, value = 'v'}}}}",
         "Key \"inserted_fields\": Index 1: Value of invalid type found at key \"name\": Expected string, got table"},
        {"inserted field value boolean",
         "return {action = 'accept', modifications = {inserted_fields = {{index = 1, name = 'A', value = false}}}}",
         "Key \"inserted_fields\": Index 1: Value of invalid type found at key \"value\": Expected string, got "
         "boolean"},
        {"field name with a line break",
         "return {action = 'accept', modifications = {added_fields = {{name = 'X-A: 1\\r\\nBcc', value = 'v'}}}}",
         "Key \"added_fields\": Index 1: Invalid header field name \"X-A: 1\r\nBcc\""},
        {"empty field name",
         "return {action = 'accept', modifications = {changed_fields = {{index = 1, name = '', value = 'v'}}}}",
         "Key \"changed_fields\": Index 1: Invalid header field name \"\""},
        {"action behind a metatable", "return setmetatable({}, {__index = {action = 'accept'}})",
         "Value of invalid type found at key \"action\": Expected string, got nil"},
    };
    result_env_t env;
    for (const auto& row : rows) {
        std::string error;
        // The verdict is dropped here. If the reader took a bad table, error would stay empty and
        // differ from the wanted text.
        env.read(row.code, error);
        EXPECT_EQ(error, row.want) << row.name << ": got \"" << error << "\", want \"" << row.want << "\"";
    }
}

// Added recipients go to the next hop between "<" and ">", header values
// into the relayed header: nothing in them may end that line or path.
TEST(SmtpResult, TextsThatWouldLeaveTheirLine)
{
    // Holds std::string where the other tables hold plain pointers, because the scripts are put
    // together at run time and the row has to own them.
    struct row_t {
        const char* name;
        std::string code;  // the result table
        std::string want;  // the error, or empty when taken
    };
    // Places the tested address second, behind a good one, which is why the errors name Index 2.
    // The text is pasted into a Lua literal in single quotes, so it must not contain a single
    // quote itself. Escapes are doubled in C++ so that Lua turns them into the real byte.
    const auto recipient = [](const std::string& address) {
        return "return {action = 'accept', added_recipients = {'a@x', '" + address + "'}}";
    };
    // Builds a list with one field whose value is under test; name and index are valid, so a
    // complaint can come from the value alone.
    const auto field = [](const char* list, const std::string& value) {
        // Entries of changed_fields and inserted_fields need an index, and leaving it out is an
        // error of its own. The comparison goes through std::string because comparing two char
        // pointers would compare addresses, not text.
        const std::string index = std::string(list) == "added_fields" ? "" : "index = 1, ";
        return "return {action = 'accept', modifications = {" + std::string(list) + " = {{" + index +
               "name = 'X-A', value = '" + value + "'}}}}";
    };
    // Common start of the address errors. A row appends the reason and the closing parenthesis.
    const std::string bad = "Key \"added_recipients\": Index 2: Invalid address (";
    // Some rows hold two faults and fix which is reported: "x@y> NOTIFY=NEVER" names the bracket,
    // not the space, and an unclosed quote is named before the space behind it. The escaped quote
    // row reaches the reader as "x\" y"@z: the backslash keeps the inner quote from closing the
    // local part, so the space is still inside and the address is taken.
    const std::vector<row_t> rows = {
        {"CR LF and a command", recipient("x@y\\r\\nRSET"), bad + "control byte in address)"},
        {"CR", recipient("x\\r@y"), bad + "control byte in address)"},
        {"LF", recipient("x\\n@y"), bad + "control byte in address)"},
        {"NUL", recipient("x\\0@y"), bad + "control byte in address)"},
        {"tab", recipient("x\\t@y"), bad + "control byte in address)"},
        {"closing bracket", recipient("x@y> NOTIFY=NEVER"), bad + "angle bracket in address)"},
        {"opening bracket", recipient("<x@y"), bad + "angle bracket in address)"},
        {"space", recipient("x NOTIFY=NEVER@y"), bad + "space outside a quoted local part)"},
        {"space after the quoted part", recipient("\"x\"@y z"), bad + "space outside a quoted local part)"},
        {"quote never closed", recipient("\"x y@z"), bad + "unterminated quoted local part)"},
        {"empty", recipient(""), bad + "empty address)"},
        {"space in a quoted local part", recipient("\"x y\"@z"), ""},
        {"escaped quote in a quoted local part", recipient("\"x\\\\\" y\"@z"), ""},
        {"null sender form is no recipient", recipient("<>"), bad + "angle bracket in address)"},
        {"NUL in an added value", field("added_fields", "a\\0b"),
         "Key \"added_fields\": Index 1: Value with a NUL byte found at key \"value\""},
        {"NUL in a changed value", field("changed_fields", "\\0"),
         "Key \"changed_fields\": Index 1: Value with a NUL byte found at key \"value\""},
        {"NUL in an inserted value", field("inserted_fields", "a\\0"),
         "Key \"inserted_fields\": Index 1: Value with a NUL byte found at key \"value\""},
        // Line breaks in values are unfolded or encoded when they are applied.
        {"line break in a value", field("added_fields", "a\\r\\nBcc: b"), ""},
    };
    result_env_t env;
    for (const auto& row : rows) {
        std::string error;
        env.read(row.code, error);
        EXPECT_EQ(error, row.want) << row.name << ": got \"" << error << "\", want \"" << row.want << "\"";
    }
}

// Calls parse_result directly, because read leaves one value on the stack. No value at all is told
// apart from a nil result, which gives "Expected table, got nil".
TEST(SmtpResult, EmptyStackIsMissingResult)
{
    result_env_t env;
    lua_settop(env.L, 0);
    try {
        parse_result(env.L);
        // Reached when nothing was thrown. FAIL returns from the test and does not throw, so the
        // handler below is not involved.
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Result value missing");
    }
}

// Pins the order of the alternatives in verdict_t: accept 0, discard 1, tempfail 2. Reordering
// them breaks this test and changes what a default verdict means.
TEST(SmtpResult, Alternatives)
{
    struct row_t {
        const char* name;
        const char* code;
        std::size_t want;
    };
    // Two rows carry values that would be errors under accept, such as added_recipients = 5. They
    // pass because those keys are not read for discard and tempfail.
    const row_t rows[] = {
        {"discard", "return {action = 'discard'}", 1},
        {"discard reads nothing else", "return {action = 'discard', added_recipients = 5, modifications = 1}", 1},
        {"tempfail", "return {action = 'tempfail', deleted_recipients = true}", 2},
        {"accept", "return {action = 'accept'}", 0},
    };
    result_env_t env;
    for (const auto& row : rows) {
        std::string error;
        const auto v = env.read(row.code, error);
        // Needed beside the index check: a failed read also yields index 0, so the accept row
        // could pass without having been parsed.
        EXPECT_EQ(error, "") << row.name;
        EXPECT_EQ(v.index(), row.want) << row.name << ": got " << v.index() << ", want " << row.want;
    }
}

TEST(SmtpResult, AcceptCarriesChanges)
{
    result_env_t env;
    std::string error;
    // In a raw string the \r\n goes to Lua as an escape, with no doubling. The key
    // '~applied_action' needs brackets and quotes because it is not a valid Lua name. The nil
    // entries put holes into two lists on purpose.
    auto v = env.read(R"(return {action = 'accept', added_recipients = {'a@x', 'b@x', nil, 'c@x'},
        deleted_recipients = {'d@x'},
        modifications = {new_body = 'body\r\n',
          added_fields = {{name = 'X-A', value = '1'}, nil, {name = 'X-C', value = '3'}},
          changed_fields = {{index = 2, name = 'Subject', value = 's'}},
          inserted_fields = {{index = 4294967297, name = 'X-I', value = 'i'}},
          ['~applied_action'] = 1}})",
                      error);
    // Stops here on an error, since the default verdict is an accept too and the checks below
    // would then fail with misleading messages.
    ASSERT_EQ(error, "");
    const auto& accept = std::get<ks::lua::smtp::accept_t>(v);
    // 'c@x' stands behind the nil and is dropped without an error, the same as the field X-C
    // below.
    EXPECT_EQ(accept.added_recipients, (std::vector<std::string>{"a@x", "b@x"}));
    EXPECT_EQ(accept.deleted_recipients, (std::vector<std::string>{"d@x"}));
    // Must hold before the dereference on the next line. The size assertions further down guard
    // the [0] accesses in the same way.
    ASSERT_TRUE(accept.modifications);
    const auto& m = *accept.modifications;
    EXPECT_EQ(m.new_body.value_or(""), "body\r\n");
    ASSERT_EQ(m.added_fields.size(), 1u) << "the array ends at its first hole";
    EXPECT_EQ(m.added_fields[0].name, "X-A");
    ASSERT_EQ(m.changed_fields.size(), 1u);
    EXPECT_EQ(m.changed_fields[0].index, 2);
    EXPECT_EQ(m.changed_fields[0].value, "s");
    ASSERT_EQ(m.inserted_fields.size(), 1u);
    // 4294967297 is 2^32 + 1, so cutting it to 32 bits leaves 1. The reader raises no error for
    // it.
    EXPECT_EQ(m.inserted_fields[0].index, 1) << "an index beyond 32 bits keeps its low bits";
    // The fallback -1 differs from the wanted 1, so a missing value fails here instead of passing
    // unnoticed.
    EXPECT_EQ(m.applied_action.value_or(-1), 1);
}

// Modifications that change nothing come out as absent, so a caller can test the optional alone.
// An applied action does not count as a change: it is carried when something else changes, as in
// the test above, and dropped when it stands alone.
TEST(SmtpResult, ModificationsWithoutChangesAreNone)
{
    struct row_t {
        const char* name;
        const char* code;
    };
    const row_t rows[] = {
        {"empty table", "return {action = 'accept', modifications = {}}"},
        {"applied action alone", "return {action = 'accept', modifications = {['~applied_action'] = 4}}"},
        {"empty lists", "return {action = 'accept', modifications = {added_fields = {}, changed_fields = {}}}"},
    };
    result_env_t env;
    for (const auto& row : rows) {
        std::string error;
        auto v = env.read(row.code, error);
        // Checked first because a failed read returns a default accept, which could satisfy the
        // next check for the wrong reason.
        ASSERT_EQ(error, "") << row.name;
        EXPECT_FALSE(std::get<ks::lua::smtp::accept_t>(v).modifications) << row.name << ": got modifications";
    }
}

}  // namespace
