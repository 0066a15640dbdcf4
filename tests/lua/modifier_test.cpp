// ctx.modifier: recording from scripts, the action tree, and the modifications
// applied to fixture messages, checked byte for byte.
#include <gtest/gtest.h>

#include <gmime/gmime.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lua/action_tree.hpp"
#include "lua/gmime/gmime.hpp"
#include "lua/mime_message.hpp"
#include "lua/zx/limits.hpp"
#include "lua/zx/state.hpp"
#include "tests/lua/modifier_env.hpp"
#include "tests/counted_allocations.hpp"

namespace {

using ks::test::allocations::counting;
// Running total of allocated bytes. The long-path test zeroes it and switches counting on around
// one call, so the total covers that call alone.
auto& counted_bytes = ks::test::allocations::bytes;

}  // namespace

namespace {

using namespace ks::lua::kestrad::modifier;
using ks::lua::test::body_of;
using ks::lua::test::eval;
using ks::lua::test::modifier_env_t;
using ks::lua::test::run;

// Stands in for the repacker: records what it is asked to archive and
// returns two small recognisable parts.
class fake_repacker_t : public modifier_t::repacker_t {
public:
    // Appends to paths without clearing it, so calls from several runs add up until a test assigns
    // a new fake. The second-run test relies on this to see "/2/" twice.
    repack_result_t repack_parts(const std::vector<repack_item_t>& items) override
    {
        // The paths are copied into strings of their own, so a test can compare them after
        // execute() has returned.
        for (const auto& item : items)
            paths.emplace_back(item.path);
        return result();
    }
    repack_result_t repack_whole(const char* data, std::size_t size) override
    {
        // The bytes of the latest call replace those of an earlier one. The counter beside them
        // therefore has to tell whether the whole message was handed over once or repeatedly.
        whole.assign(data, size);
        ++whole_calls;
        return result();
    }

    // Paths in the order they were handed over, across calls.
    std::vector<std::string> paths;
    std::string whole;
    // Stays 0 when just single parts were repacked, which tells a part repack from the fallback to
    // the entire message.
    int whole_calls = 0;

private:
    // Builds new part objects on each call, so two runs never share a part that the first has
    // already placed in a message tree. The contents end in a bare LF, while the expected texts
    // below have CRLF: "SUMMARY\n" must appear in the new body as "SUMMARY\r\n".
    static repack_result_t result()
    {
        repack_result_t r;
        r.summary = ks::gmime::make_part("text", "plain");
        ks::gmime::set_content(r.summary.get(), "SUMMARY\n");
        r.attachment = ks::gmime::make_part("application", "zip");
        ks::gmime::set_content(r.attachment.get(), "ZIP\n");
        return r;
    }
};

// Runs scripts against ctx.modifier with the process-wide repacker_factory swapped for one that
// leads to fake. modify() is the usual path: load a fixture, run a script, take modifications()
// and return its dump together with the new body.
class ModifierTest : public ::testing::Test {
protected:
    // Swaps a global, so the old value has to be saved first. The new factory captures this
    // fixture and must not outlive it.
    void SetUp() override
    {
        // The tests that do not repack run with the fake, so nothing depends on templates.
        saved_ = repacker_factory;
        // The factory gives away ownership of what it returns, but the test needs its recorder
        // afterwards. So it returns a small forwarder and keeps fake in the fixture. A later `fake
        // = fake_repacker_t()` assigns in place, which leaves the forwarder's reference valid.
        repacker_factory = [this](lua_State*, modifier_t&) { return std::make_unique<forwarding_t>(fake); };
    }
    // GoogleTest runs this even after a failed ASSERT in the test body, so a factory that refers
    // to a finished test is not left behind. It also undoes a factory that a test installed
    // itself.
    void TearDown() override { repacker_factory = saved_; }

    // Runs script, then modifications(); returns dump and new body ("<none>" when absent).
    std::pair<std::string, std::string> modify(const std::string& fixture, const std::string& script)
    {
        // Each call builds a new message and a new ctx, so nothing recorded by one table row
        // reaches the next.
        env.setup(fixture);
        // The appended return yields exactly two values: dump(r) is not last in the list, so Lua
        // cuts it to one result, and r.new_body follows. The count of 2 passed to run() matches
        // that and leaves the dump at -2 and the body at -1.
        const std::string error =
            run(env.L, script + "\nlocal r = ctx.modifier.modifications() return dump(r), r.new_body", 2);
        // A script error comes back in place of the dump, so a row's comparison fails with the Lua
        // message visible and not with an unexplained empty text.
        if (!error.empty())
            return {"error: " + error, ""};
        // Both values are copied into C++ strings before the stack is cleared, since Lua may
        // collect them once they are popped.
        std::string dump = zx::lua::to_string(env.L, -2);
        // An absent new_body and an empty one are different results. The marker keeps them apart,
        // where an empty string would stand for both.
        std::string body = lua_isnil(env.L, -1) ? "<none>" : zx::lua::to_string(env.L, -1);
        // Empties the stack so that results do not pile up over the rows of a test.
        lua_settop(env.L, 0);
        return {dump, body};
    }

    // Passes each call on to a recorder it does not own. A repacker can be destroyed with its
    // modifier while the recorded calls live on in the fixture.
    struct forwarding_t : modifier_t::repacker_t {
        explicit forwarding_t(fake_repacker_t& to) : to(to) {}
        repack_result_t repack_parts(const std::vector<repack_item_t>& items) override
        {
            return to.repack_parts(items);
        }
        repack_result_t repack_whole(const char* d, std::size_t n) override { return to.repack_whole(d, n); }
        // Must outlive the forwarder, as it is a plain reference.
        fake_repacker_t& to;
    };

    // Declared before env and therefore destroyed after it: while the Lua state closes, the
    // recorder still exists.
    fake_repacker_t fake;
    modifier_env_t env;
    // The factory in force before SetUp(), put back by TearDown().
    repacker_factory_t saved_;
};

std::string fixture_body(const std::string& name)
{
    // The view points into buffer, so buffer has to stay alive until body_of() has copied the body
    // into its own string.
    const auto buffer = ks::lua::test::load_fixture(name);
    return body_of(buffer.view());
}

// Builds an expected body by swapping the first occurrence of find only: replaced("abcb", "b",
// "x") gives "axcb". Text is taken by value, so the caller's original stays usable.
std::string replaced(std::string text, const std::string& find, const std::string& with)
{
    const auto at = text.find(find);
    // A missing find text gives a marker that no real body equals. Returning the text unchanged
    // would let a test pass whose fixture no longer contains what it means to edit.
    if (at == std::string::npos)
        return "<" + find + " not in body>";
    return text.replace(at, find.size(), with);
}

// The field lines of part /2/ as one block, in fixture order. Rows use it as the text to find, so
// the match also requires that the three fields stand next to each other.
constexpr char pdf_headers[] = "Content-Type: application/pdf; name=\"ignored.pdf\"\r\n"
                               "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
                               "Content-Transfer-Encoding: base64\r\n";

// Follows an edit to where it shows up. Edits of the top-level header come out as field lists
// without a new body, and edits of a part come out as new_body, because the part's header lies
// inside the message body.
TEST_F(ModifierTest, ModificationsOverFixtures)
{
    // Three outcomes for the body: no new_body at all, a new_body equal to the fixture's bytes,
    // and one differing by a single replacement. The middle one is an edit that was recorded for
    // an existing part but changed nothing.
    enum body_t { none, same, edited };
    struct row_t {
        const char* name;
        const char* fixture;
        const char* script;
        // The text dump() gives: the sorted keys first, then one line per field as
        // "index,name:value". Added fields carry no index, as in "added_fields[1]=X-N:7".
        const char* want;
        body_t body;
        // Used by rows marked edited; the default lets the others leave it out.
        std::string find = "";
        std::string with = "";
    };
    // Line breaks are treated differently by place. In a field value, CRLF before plain text
    // becomes one space, so "a\r\nBcc" gives "a Bcc", while CRLF followed by a space is a fold and
    // stays. In a part name, CR and LF each become an underscore, giving "a__Bcc". Two changes of
    // Subject and subject merge into one entry with the later value under the first spelling. A
    // path that names nothing records nothing, so no body is built for it.
    const std::vector<row_t> rows = {
        {"nothing recorded", "mixed_attachment.eml", "", "keys=", none},
        {"root header actions only", "mixed_attachment.eml",
         "ctx.modifier.add_header_field('X-Added', 'one') ctx.modifier.change_header_field('Subject', 'New') "
         "ctx.modifier.insert_header_field('X-Top', 'first') ctx.modifier.insert_header_field('X-Top', 'second')",
         "keys=added_fields,changed_fields,inserted_fields\nadded_fields[1]=X-Added:one\n"
         "changed_fields[1]=1,Subject:New\ninserted_fields[1]=1,X-Top:first\ninserted_fields[2]=1,X-Top:second",
         none},
        {"changes of one name in two spellings", "plain.eml",
         "ctx.modifier.change_header_field('Subject', 'a') ctx.modifier.change_header_field('subject', 'b')",
         "keys=changed_fields\nchanged_fields[1]=1,Subject:b", none},
        {"empty change removes", "plain.eml", "ctx.modifier.change_header_field('X-Gone', '')",
         "keys=changed_fields\nchanged_fields[1]=1,X-Gone:", none},
        {"numbers and __tostring values", "plain.eml",
         "ctx.modifier.add_header_field('X-N', 7) "
         "ctx.modifier.add_header_field('X-T', setmetatable({}, {__tostring = function() return 'text' end}))",
         "keys=added_fields\nadded_fields[1]=X-N:7\nadded_fields[2]=X-T:text", none},
        {"non-ASCII value is RFC 2047-encoded", "plain.eml", "ctx.modifier.add_header_field('X-Name', 'Grüße')",
         "keys=added_fields\nadded_fields[1]=X-Name:=?UTF-8?b?R3LDvMOfZQ==?=", none},
        {"line break in a value cannot start a field", "plain.eml",
         "ctx.modifier.add_header_field('X-A', 'a\\r\\nBcc: victim@example.net')",
         "keys=added_fields\nadded_fields[1]=X-A:a Bcc: victim@example.net", none},
        {"fold in a value is kept", "plain.eml", "ctx.modifier.add_header_field('X-A', 'a\\r\\n b')",
         "keys=added_fields\nadded_fields[1]=X-A:a\r\n b", none},
        {"part add with path / is a root add", "plain.eml", "ctx.modifier.part_add_header_field('/', 'X-R', 'r')",
         "keys=added_fields\nadded_fields[1]=X-R:r", none},
        {"part header field", "mixed_attachment.eml", "ctx.modifier.part_add_header_field('/2/', 'X-Part', 'p')",
         "keys=new_body", edited, pdf_headers, std::string(pdf_headers) + "X-Part: p\r\n"},
        {"part change and insert", "mixed_attachment.eml",
         "ctx.modifier.part_change_header_field('2', 'content-transfer-encoding', 'base64') "
         "ctx.modifier.part_insert_header_field('//2//', 'X-First', '1')",
         "keys=new_body", edited, pdf_headers,
         "X-First: 1\r\nContent-Type: application/pdf; name=\"ignored.pdf\"\r\n"
         "Content-Disposition: attachment; filename=\"report.pdf\"\r\nContent-Transfer-Encoding: base64\r\n"},
        {"a change never adds a field", "mixed_attachment.eml",
         "ctx.modifier.part_change_header_field('/2/', 'X-Missing', 'v')", "keys=new_body", same},
        {"path naming nothing records nothing", "mixed_attachment.eml",
         "ctx.modifier.part_add_header_field('/9/', 'X-A', 'a') ctx.modifier.part_change_name('/0/', 'x')",
         "keys=", none},
        {"rename of an attachment", "mixed_attachment.eml", "ctx.modifier.part_change_name('/2/', 'new.pdf')",
         "keys=new_body", edited, pdf_headers,
         "Content-Type: application/pdf; name=new.pdf\r\nContent-Disposition: attachment; filename=new.pdf\r\n"
         "Content-Transfer-Encoding: base64\r\n"},
        {"rename of an inline part changes the type only", "mixed_attachment.eml",
         "ctx.modifier.part_change_name('/3/', 'pic.png')", "keys=new_body", edited,
         "Content-Type: image/png; name=\"logo.png\"\r\n", "Content-Type: image/png; name=pic.png\r\n"},
        {"rename keeps line breaks out of the header", "mixed_attachment.eml",
         "ctx.modifier.part_change_name('/2/', 'a\\r\\nBcc: x.pdf')", "keys=new_body", edited, pdf_headers,
         "Content-Type: application/pdf; name=\"a__Bcc: x.pdf\"\r\n"
         "Content-Disposition: attachment; filename=\"a__Bcc: x.pdf\"\r\nContent-Transfer-Encoding: base64\r\n"},
        {"rename of a part that is no attachment", "mixed_attachment.eml",
         "ctx.modifier.part_change_name('/5/', 'x.csv')", "keys=new_body", same},
        {"rename of the top-level attachment", "attachment_only.eml", "ctx.modifier.part_change_name('/', 'safe.txt')",
         "keys=changed_fields\nchanged_fields[1]=1,Content-Disposition:attachment; filename=safe.txt\n"
         "changed_fields[2]=1,Content-Type:application/octet-stream; name=safe.txt",
         none},
        {"a changed field overrides the rename", "attachment_only.eml",
         "ctx.modifier.change_header_field('Content-Type', 'text/plain') ctx.modifier.part_change_name('/', 'a')",
         "keys=changed_fields\nchanged_fields[1]=1,Content-Disposition:attachment; filename=a\n"
         "changed_fields[2]=1,Content-Type:text/plain",
         none},
    };
    for (const auto& r : rows) {
        const auto [dump, body] = modify(r.fixture, r.script);
        EXPECT_EQ(dump, r.want) << r.name;
        // Stays in force for rows marked none, so a body that was built needlessly fails the
        // comparison.
        std::string want_body = "<none>";
        if (r.body == same)
            want_body = fixture_body(r.fixture);
        else if (r.body == edited)
            want_body = replaced(fixture_body(r.fixture), r.find, r.with);
        // The whole body is compared, so a rebuild that altered any part beside the edited one is
        // caught too.
        EXPECT_EQ(body, want_body) << r.name;
    }
}

TEST_F(ModifierTest, ScriptErrorsAndSettings)
{
    // Set up once for the whole test, so the rows share one modifier and their order matters. The
    // default archive name and the unset message have to be read before later rows assign them,
    // and the password checked at the end is the one a row stored.
    env.setup("mixed_attachment.eml");
    struct row_t {
        const char* name;
        const char* code;
        const char* want;
    };
    // Argument numbers count as the script writes them: a part method has the path first, so a bad
    // field name is #2 there and #1 in the root methods. Settings are never stored raw in the
    // table, which is why rawget finds nil and a later assignment still reaches the metamethod.
    // Functions are stored raw after the first access.
    const row_t rows[] = {
        {"repack of a table", "ctx.modifier.repack({})",
         "error: test:1: bad argument #1 to 'repack' (string or iterator function expected, got table)"},
        {"cure of a number", "ctx.modifier.cure(5)",
         "error: test:1: bad argument #1 to 'cure' (nil, string or iterator function expected, got number)"},
        {"cure_or_repack of a boolean", "ctx.modifier.cure_or_repack(true)",
         "error: test:1: bad argument #1 to 'cure_or_repack' (nil, string or iterator function expected, got boolean)"},
        {"part method names itself", "ctx.modifier.part_add_header_field(nil, 'a', 'b')",
         "error: test:1: bad argument #1 to 'part_add_header_field' (string expected, got nil)"},
        {"part method missing value", "ctx.modifier.part_change_header_field('/2/', 'a')",
         "error: test:1: bad argument #3 to 'part_change_header_field' (value expected)"},
        {"root method argument", "ctx.modifier.add_header_field('X-A', {})",
         "error: test:1: bad argument #2 to 'add_header_field' (string expected, got table)"},
        {"field name with a line break", "ctx.modifier.add_header_field('X-A\\r\\nBcc', 'v')",
         "error: test:1: bad argument #1 to 'add_header_field' (invalid header field name)"},
        {"field name with a colon", "ctx.modifier.part_add_header_field('/2/', 'X:A', 'v')",
         "error: test:1: bad argument #2 to 'part_add_header_field' (invalid header field name)"},
        {"empty field name", "ctx.modifier.insert_header_field('', 'v')",
         "error: test:1: bad argument #1 to 'insert_header_field' (invalid header field name)"},
        {"NUL in a value", "ctx.modifier.add_header_field('X-NUL', 'a\\0b')",
         "error: test:1: bad argument #2 to 'add_header_field' (NUL byte in header field value)"},
        {"NUL in a part's value", "ctx.modifier.part_change_header_field('/2/', 'X-NUL', '\\0')",
         "error: test:1: bad argument #3 to 'part_change_header_field' (NUL byte in header field value)"},
        {"default archive name", "return ctx.modifier.repack_archive_name", "quarantine.zip"},
        {"templates dir", "return ctx.modifier.templates_dir", "milter"},
        {"unset message", "return tostring(ctx.modifier.repack_message)", "nil"},
        {"number stored as text",
         "ctx.modifier.repack_message = 7 return type(ctx.modifier.repack_message) .. ctx.modifier.repack_message",
         "string7"},
        {"__tostring value stored as text",
         "ctx.modifier.repack_password = setmetatable({}, {__tostring = function() return 'pw' end}) "
         "return ctx.modifier.repack_password",
         "pw"},
        {"unknown key ignored",
         "ctx.modifier.foo = 1 return tostring(ctx.modifier.foo) .. tostring(rawget(ctx.modifier, 'foo'))", "nilnil"},
        {"non-string key ignored", "ctx.modifier[1] = 'x' return tostring(ctx.modifier[1])", "nil"},
        {"functions cached",
         "local before = rawget(ctx.modifier, 'modifications') local f = ctx.modifier.modifications "
         "return tostring(before == nil) .. tostring(rawequal(rawget(ctx.modifier, 'modifications'), f)) .. "
         "tostring(rawequal(ctx.modifier.add_header_field, ctx.modifier.add_header_field)) .. "
         "tostring(rawget(ctx.modifier, 'repack_archive_name'))",
         "truetruetruenil"},
        {"settings read anew", "ctx.modifier.repack_archive_name = 'a.zip' return ctx.modifier.repack_archive_name",
         "a.zip"},
    };
    // eval() gives either the result as text or the error with its "error: " prefix, so one column
    // can hold both kinds of expectation.
    for (const auto& r : rows)
        EXPECT_EQ(eval(env.L, r.code), r.want) << r.name;
    // Lua calls a __newindex function with table, key and value, so the refused nil is argument 3
    // although the script shows a plain assignment.
    const std::string nil_password = eval(env.L, "ctx.modifier.repack_password = nil");
    EXPECT_NE(nil_password.find("bad argument #3"), std::string::npos) << nil_password;
    // A refused assignment leaves the earlier value in place: "pw" comes from the __tostring row
    // above.
    EXPECT_EQ(eval(env.L, "return ctx.modifier.repack_password"), "pw");
}

// Checks which repacker method a recorded repack ends in. Existing attachments go to repack_parts,
// while no argument, the root path or a path that is no attachment leads to the entire message.
TEST_F(ModifierTest, RepackRecordsAndAppliedAction)
{
    struct row_t {
        const char* name;
        const char* fixture;
        const char* script;
        std::vector<std::string> paths;  // handed to repack_parts
        // Must be 1 for rows with no paths and 0 for the others: an applied repack takes one way
        // or the other, not both.
        int whole_calls;
        const char* log;  // expected info line, or ""
    };
    // The row named for every part covers the three parts with a disposition. Other parts of the
    // message remain, so these are still repacked one by one and the entire message is not taken.
    // Part /1/ exists but has no disposition, and is treated like the missing part /9/.
    const row_t rows[] = {
        {"one attachment", "mixed_attachment.eml", "ctx.modifier.repack('/2/')", {"/2/"}, 0, ""},
        {"iterator of attachments",
         "mixed_attachment.eml",
         "ctx.modifier.repack(m.parts{content_disposition = {'attachment', 'inline'}})",
         {"/2/", "/3/", "/4/"},
         0,
         ""},
        {"no argument", "mixed_attachment.eml", "ctx.modifier.repack()", {}, 1, ""},
        {"root path", "mixed_attachment.eml", "ctx.modifier.repack('/')", {}, 1, ""},
        {"path beyond the parts",
         "mixed_attachment.eml",
         "ctx.modifier.repack('/9/')",
         {},
         1,
         "1|part /9/ is not an attachment or does not exist; the entire message will be repacked"},
        {"part without disposition",
         "mixed_attachment.eml",
         "ctx.modifier.repack('/1/')",
         {},
         1,
         "1|part /1/ is not an attachment or does not exist; the entire message will be repacked"},
        {"every part",
         "mixed_attachment.eml",
         "ctx.modifier.repack('/2/') ctx.modifier.repack('/3/') ctx.modifier.repack('/4/')",
         {"/2/", "/3/", "/4/"},
         0,
         ""},
        {"message/rfc822 attachment", "nested_rfc822.eml", "ctx.modifier.repack('/2/')", {"/2/"}, 0, ""},
    };
    for (const auto& r : rows) {
        // The recorder adds up over calls, so it has to start empty for each row.
        fake = fake_repacker_t();
        // Without this, a fallback line logged by an earlier row would satisfy or break the check
        // of a later one.
        env.log.lines.clear();
        const auto [dump, body] = modify(r.fixture, r.script);
        EXPECT_NE(dump.find("applied=1"), std::string::npos) << r.name << ": " << dump;
        EXPECT_NE(body, "<none>") << r.name;
        EXPECT_EQ(fake.paths, r.paths) << r.name;
        EXPECT_EQ(fake.whole_calls, r.whole_calls) << r.name;
        // With no line expected, other log output is allowed and just the fallback notice is ruled
        // out.
        if (*r.log)
            EXPECT_TRUE(env.log.has(r.log)) << r.name;
        else
            for (const auto& line : env.log.lines)
                EXPECT_EQ(line.find("entire message"), std::string::npos) << r.name << ": " << line;
    }
}

// What the modifier records lives in native memory as long as the hook's
// context: it counts toward the state's cap, so that recording fields in a
// loop ends with the memory error instead of growing the daemon, and is
// given back with the modifier.
TEST_F(ModifierTest, RecordedChangesCountTowardTheCap)
{
    struct row_t {
        const char* name;
        // A single Lua call that uses the global big, which the loop below repeats.
        const char* call;
    };
    const row_t rows[] = {
        {"add", "ctx.modifier.add_header_field('X-A', big)"},
        {"change", "ctx.modifier.change_header_field('Subject', big)"},
        {"insert", "ctx.modifier.insert_header_field('X-A', big)"},
        {"part add", "ctx.modifier.part_add_header_field('/1/', 'X-A', big)"},
        {"part insert", "ctx.modifier.part_insert_header_field('/1/', 'X-A', big)"},
        {"rename", "ctx.modifier.part_change_name('/2/', big)"},
    };
    for (const auto& row : rows) {
        env.setup("mixed_attachment.eml");
        // Creates the 1 MiB string before the baseline is read, and collects garbage so that
        // leftovers of setup do not inflate the baseline.
        ASSERT_EQ(run(env.L, "big = ('x'):rep(1 << 20) collectgarbage()"), "");
        const std::size_t before = zx::lua::used_bytes(env.L);
        // Leaves 16 MiB of headroom. The loop asks for 64 records of 1 MiB each, so it must hit
        // the cap if the records are counted, and would run to its end if they were not.
        zx::lua::set_memory_limit(env.L, before + (std::size_t(16) << 20));
        // select(2, ...) drops pcall's status and keeps the error message. If the loop finishes,
        // nothing is left to return, and the check for the memory error fails.
        const std::string outcome =
            eval(env.L, std::string("return select(2, pcall(function() for i = 1, 64 do ") + row.call + " end end))");
        // The normal cap comes back before anything else runs, since the cleanup and the next row
        // need memory as well.
        zx::lua::set_memory_limit(env.L, zx::lua::limits::state_memory);
        EXPECT_NE(outcome.find("not enough memory"), std::string::npos) << row.name << ": " << outcome;
        // Two collections are needed: an object with a finalizer survives the cycle that finalizes
        // it, and its memory is released in the next one.
        ASSERT_EQ(run(env.L, "ctx = nil collectgarbage() collectgarbage()"), "");
        // big is still a global and was part of the baseline, so it cancels out. The tolerance is
        // the size of one recorded value, far below the 16 MiB the loop could take.
        EXPECT_LT(zx::lua::used_bytes(env.L), before + (std::size_t(1) << 20)) << row.name;
    }
}

// A path is read only as deep as the message goes: past the first part that
// is missing, a long path a hook made costs neither time nor native memory.
TEST_F(ModifierTest, LongPathsAreReadOnlyAsDeepAsTheMessage)
{
    // The path is "/9" followed by 4 Mi times "/1", about 8 MiB in all. The message has no ninth
    // part, so the lookup can stop at the first number. The string is made before counting starts.
    env.setup("mixed_attachment.eml");
    ASSERT_EQ(run(env.L, "path = '/9' .. ('/1'):rep(4 << 20)"), "");
    const std::size_t path_bytes = std::size_t(8) << 20;
    // The calls name the global instead of containing the path, so compiling the chunk does not
    // copy it. The second call starts from a part, where the path is relative to that part.
    const char* calls[] = {
        "return ctx.message.part_at(path)",
        "return ctx.message.part[1].part_at(path)",
        "return ctx.modifier.part_add_header_field(path, 'X-A', '1')",
        "return ctx.modifier.part_change_header_field(path, 'X-A', '1')",
        "return ctx.modifier.part_change_name(path, 'a.txt')",
        "return ctx.modifier.repack(path)",
    };
    for (const char* call : calls) {
        counted_bytes = 0;
        counting = true;
        const std::string outcome = eval(env.L, call);
        // Switched off before the checks, because building their failure texts allocates as well.
        counting = false;
        EXPECT_TRUE(outcome == "nil" || outcome == "false" || outcome.empty()) << call << ": " << outcome;
        // The path's one copy as a string argument, and no more.
        EXPECT_LT(counted_bytes.load(), path_bytes + (std::size_t(1) << 20)) << call;
    }
}

TEST_F(ModifierTest, RepackerIsMadeOnlyForRecordedRepacks)
{
    // Counts factory calls, not repacker calls: a repacker that is created and then left unused
    // would count too.
    int made = 0;
    // Replaces the factory SetUp() installed. It refers to a local variable, so it may be called
    // only while this test body runs; TearDown() then restores the saved factory.
    repacker_factory = [this, &made](lua_State*, modifier_t&) {
        ++made;
        return std::make_unique<forwarding_t>(fake);
    };
    const struct {
        const char* name;
        const char* script;
        int want;
    } rows[] = {
        {"header edit only", "ctx.modifier.add_header_field('X-A', 'b')", 0},
        {"nothing recorded", "", 0},
        {"repack", "ctx.modifier.repack('/2/')", 1},
    };
    for (const auto& r : rows) {
        made = 0;
        const auto [dump, body] = modify("mixed_attachment.eml", r.script);
        // A script that failed early would also leave made at 0, so the rows that want 0 have to
        // rule out an error first.
        EXPECT_EQ(dump.find("error"), std::string::npos) << r.name << ": " << dump;
        EXPECT_EQ(made, r.want) << r.name << ": got " << made << ", want " << r.want;
    }
}

// Without a healer, cure() still answers nil for a path that names nothing and for a multipart.
// Only a leaf part gets as far as the healer lookup and raises an error.
TEST_F(ModifierTest, CureWithoutHealer)
{
    env.setup("mixed_attachment.eml");
    struct row_t {
        const char* name;
        const char* code;
        const char* want;
    };
    // A null code marks the row that is run outside a coroutine.
    const row_t rows[] = {
        {"path naming nothing", "return tostring(ctx.modifier.cure('/9/'))", "nil"},
        {"multipart", "return tostring(ctx.modifier.cure('/'))", "nil"},
        {"leaf part", "return ctx.modifier.cure('/2/')", "No healer found"},
        {"outside a coroutine", nullptr, "No coroutine is running"},
    };
    for (const auto& r : rows) {
        if (r.code == nullptr) {
            const std::string got = eval(env.L, "return ctx.modifier.cure('/2/')");
            EXPECT_NE(got.find(r.want), std::string::npos) << r.name << ": " << got;
            continue;
        }
        // run_hook() runs the code in a coroutine, which cure() requires.
        auto co = env.run_hook(r.code);
        // Want holds either an error or a result. A row that expects "nil" but raises an error
        // still fails, as the error text is compared with it.
        if (co->errors)
            EXPECT_EQ(co->error, r.want) << r.name;
        else
            EXPECT_EQ(co->results, std::vector<std::string>{r.want}) << r.name;
    }
    // cure_or_repack repacks what the cure could not take: the whole message here.
    auto co = env.run_hook("local r = ctx.modifier.cure_or_repack('/9/') "
                           "return tostring(r), dump(ctx.modifier.modifications())");
    // Stops here on an error, because the two results read next would not exist.
    ASSERT_EQ(co->errors, 0) << co->error;
    ASSERT_EQ(co->results.size(), 2u);
    EXPECT_EQ(co->results[0], "nil");
    // The count needs no reset: the rows above never call modifications(), so this one call comes
    // from the cure_or_repack script.
    EXPECT_EQ(fake.whole_calls, 1);
}

// The action tree on its own: paths, ranks, precedence.
class ActionTreeTest : public ::testing::Test {
protected:
    // Each call loads the fixture again, so trees do not share a message or recorded actions.
    std::unique_ptr<action_tree_t> tree(const std::string& fixture)
    {
        return std::make_unique<action_tree_t>(env.load(fixture));
    }
    modifier_env_t env;
};

// find() splits a path at slashes and takes one child number per step, starting at 1. Empty steps
// are skipped, and null means that no such node exists.
TEST_F(ActionTreeTest, Paths)
{
    auto t = tree("nested_rfc822.eml");
    struct row_t {
        const char* path;
        const char* want;  // path of the node found, or "none"
    };
    // A number may have one plus sign, so "+2" is /2/ and "++1" is nothing. 0, a minus sign and
    // trailing letters are refused. The 23-digit number overflows and has to count as missing
    // instead of wrapping round to a valid index.
    const row_t rows[] = {
        {"", "/"},         {"/", "/"},
        {"///", "/"},      {"1", "/1/"},
        {"/1", "/1/"},     {"/1/", "/1/"},
        {"//1//", "/1/"},  {"+2", "/2/"},
        {"2/1", "/2/1/"},  {"//2//1//2", "/2/1/2/"},
        {"0", "none"},     {"/3/", "none"},
        {"/x/", "none"},   {"/1a/", "none"},
        {"/-1/", "none"},  {"/++1/", "none"},
        {"/1/1/", "none"}, {"/99999999999999999999999/", "none"},
    };
    for (const auto& r : rows) {
        // The node's own path is compared, so "//2//1//2" has to lead to a node that calls itself
        // "/2/1/2/".
        const action_node_t* node = t->find(r.path);
        EXPECT_EQ(node ? node->path : std::string("none"), r.want) << r.path;
    }
    // The carried message stands for its top-level part: a multipart/alternative with two children.
    EXPECT_EQ(t->find("/2/1/")->children.size(), 2u);
    EXPECT_TRUE(ks::gmime::is_message(t->find("/2/1/")->object));
}

// Actions are kept by rank and not in the order they were recorded. Renames come first, so a
// changed field recorded for the same header is applied later and wins.
TEST_F(ActionTreeTest, HeaderActionsByRank)
{
    auto t = tree("mixed_attachment.eml");
    ASSERT_TRUE(t->add_header_action("/2/", added_field_t{"A", "1"}));
    ASSERT_TRUE(t->add_header_action("/2/", changed_field_t{1, "C", "2"}));
    ASSERT_TRUE(t->add_header_action("/2/", changed_name_t{"n"}));
    ASSERT_TRUE(t->add_header_action("/2/", inserted_field_t{1, "I", "3"}));
    ASSERT_TRUE(t->add_header_action("/2/", added_field_t{"B", "4"}));
    ASSERT_TRUE(t->add_header_action("/2/", changed_name_t{"m"}));
    // The variant index of each action is written as one digit. The two renames are 3 and the two
    // added fields 0, so "331200" shows the renames moved to the front and the added fields to the
    // end.
    std::string order;
    for (const auto& action : t->find("/2/")->header_actions)
        order += std::to_string(action.index());
    EXPECT_EQ(order, "331200");
    // A path without a node is reported as false, not as an error.
    EXPECT_FALSE(t->add_header_action("/7/", added_field_t{"A", "1"}));
}

// A node holds at most one body action. A repack wins over a cure in either order, and of two
// cures the first stays.
TEST_F(ActionTreeTest, BodyActionPrecedence)
{
    struct row_t {
        const char* name;
        std::vector<body_action_t> actions;
        std::string want;  // "repack" or the cured content
    };
    const std::vector<row_t> rows = {
        {"cure then repack", {std::string("cured"), repack_t{}}, "repack"},
        {"repack then cure", {repack_t{}, std::string("cured")}, "repack"},
        {"two cures keep the first", {std::string("first"), std::string("second")}, "first"},
    };
    for (const auto& r : rows) {
        auto t = tree("mixed_attachment.eml");
        for (const auto& action : r.actions)
            EXPECT_TRUE(t->add_body_action("/2/", action)) << r.name;
        // Dereferencing the optional relies on the adds above having succeeded.
        const auto& got = *t->find("/2/")->body_action;
        EXPECT_EQ(std::holds_alternative<repack_t>(got) ? "repack" : std::get<std::string>(got), r.want) << r.name;
        EXPECT_FALSE(t->root().body_action) << r.name;
    }
    auto t = tree("mixed_attachment.eml");
    // Part /5/ is no attachment, so the cure is refused there and a repack is placed on the root
    // instead. False thus does not mean that the tree is unchanged.
    EXPECT_FALSE(t->add_body_action("/5/", std::string("cured")));
    EXPECT_TRUE(t->root().has_repack());
    EXPECT_FALSE(t->find("/5/")->body_action);
}

TEST(ActionNodeTest, DeepNestingDoesNotRecurse)
{
    // A recursive destructor would exhaust the stack on a chain this long.
    constexpr int depth = 200000;
    // A vector of one node lets clear() below run the destructor at a chosen point inside the
    // test.
    std::vector<action_node_t> chain(1);
    action_node_t* node = &chain[0];
    for (int i = 0; i < depth; ++i) {
        // Each children vector is sized once, before a pointer into it is taken. No later
        // reallocation moves a node, so the parent pointers stay valid along the chain.
        node->children.resize(1);
        node->children[0].parent = node;
        node = &node->children[0];
    }
    chain.clear();
    // Getting here is the result: exhausting the stack would end the whole test process.
    SUCCEED();
}

// The wrapper turns a hook into one whose returned table also carries what ctx.modifier recorded,
// unless the hook returned modifications of its own.
TEST_F(ModifierTest, HookWrapperCarriesTheRecordedChanges)
{
    env.setup("mixed_attachment.eml");
    struct row_t {
        const char* name;
        const char* hook;
        const char* want;
    };
    // In the second row the recorded X-Lost must be missing from the keys: the hook's own table is
    // kept as it is and not merged with the recorded changes.
    const row_t rows[] = {
        {"recorded changes", "ctx.modifier.add_header_field('X-Checked', 'yes') return {action = 'accept'}",
         "keys=added_fields\nadded_fields[1]=X-Checked:yes"},
        {"the hook's own modifications stay",
         "ctx.modifier.add_header_field('X-Lost', 'x') "
         "return {action = 'accept', modifications = {new_body = 'b'}}",
         "keys=new_body"},
        {"repack through the wrapper", "ctx.modifier.repack('/2/') return {action = 'accept'}",
         "keys=new_body,~applied_action\napplied=1"},
    };
    for (const auto& r : rows) {
        env.setup("mixed_attachment.eml");
        // The chunk receives the wrapper as its vararg, wraps the hook with it and calls the
        // outcome with the global ctx from setup().
        const std::string code = std::string("local wrap = ...\nlocal hook = wrap(function(ctx) ") + r.hook +
                                 " end)\nreturn dump(hook(ctx).modifications)";
        ASSERT_EQ(zx::lua::load_chunk(env.L, "=test", code), LUA_OK);
        // Pushed after the compiled chunk, since lua_pcall expects the function below its
        // argument.
        zx::lua::registry_get(env.L, ks::lua::names::make_modifications_wrapper);
        ASSERT_EQ(lua_pcall(env.L, 1, 1, 0), LUA_OK) << r.name << ": " << zx::lua::error_text(env.L);
        EXPECT_EQ(zx::lua::to_string(env.L, -1), r.want) << r.name;
        // Removes the result so the next row starts with an empty stack.
        lua_settop(env.L, 0);
    }
}

TEST_F(ModifierTest, RenameNeverHandsGMimeAnOverlongParameterName)
{
    // GMime loops for ever RFC 2231-encoding a non-ASCII value under a name
    // of about 70 characters: such a parameter is left out of the rewrite.
    const std::string long_name(70, 'p');
    // The long parameter uses the extended form, where "*=" announces a charset and
    // percent-encoded bytes, so its decoded value is non-ASCII. It stands before name, in the same
    // field that the rename has to rewrite.
    const std::string text = "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\n"
                             "Content-Type: application/pdf; " +
                             long_name +
                             "*=utf-8''%C3%A9t%C3%A9; name=\"a.pdf\"\r\n"
                             "Content-Disposition: attachment; filename=\"a.pdf\"\r\n\r\nx\r\n--B--\r\n";
    // A writable array, because mkstemp replaces the six X characters in place.
    char path[] = "/tmp/ks-modifier-XXXXXX";
    // The name is removed right after creation. The data stays reachable through the descriptor,
    // and nothing is left on disk if a later check ends the test.
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    // A short write would make the size given to the buffer below wrong, so it ends the test.
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // setup() loads fixtures by name, so for this text the globals m and ctx are put together by
    // hand in the same way.
    auto message = ks::lua::kestrad::make_mime_message(
        ks::memory::const_buffer_t(zx::util::scoped_fd_t(fd), text.size()), ase::ProtocolInfo(), {});
    ks::lua::kestrad::push_mime_message(env.L, message);
    lua_setglobal(env.L, "m");
    lua_newtable(env.L);
    lua_getglobal(env.L, "m");
    lua_setfield(env.L, -2, "message");
    // Index -1 is the new ctx table at this moment. The modifier is then pushed on top of it,
    // which is why the next call addresses the table as -2.
    push_modifier(env.L, -1, "milter", message);
    lua_setfield(env.L, -2, "modifier");
    lua_setglobal(env.L, "ctx");
    ASSERT_EQ(
        run(env.L, "ctx.modifier.part_change_name('/1/', 'b.pdf') return ctx.modifier.modifications().new_body", 1),
        "");
    const std::string body = zx::lua::to_string(env.L, -1);
    // The CRLF directly after name=b.pdf shows that the field ends there, so the long parameter
    // has been dropped.
    EXPECT_NE(body.find("Content-Type: application/pdf; name=b.pdf\r\n"), std::string::npos) << body;
    EXPECT_NE(body.find("Content-Disposition: attachment; filename=b.pdf\r\n"), std::string::npos) << body;
}

// Drives action_tree_t directly from C++, without scripts or the repacker factory. The tree stays
// a member after execute(), so a test can ask whether a copy was made or run it again.
class ExecuteTest : public ::testing::Test {
protected:
    // Replaces the tree on each call but leaves fake alone, so a test that checks the recorder
    // over several calls has to reset it.
    modifications_t execute(const std::string& fixture, const std::function<void(action_tree_t&)>& record)
    {
        tree = std::make_unique<action_tree_t>(env.load(fixture));
        record(*tree);
        return tree->execute(fake);
    }
    modifier_env_t env;
    fake_repacker_t fake;
    std::unique_ptr<action_tree_t> tree;
};

// These are the parts as they must appear in a body, each ending with the line break of its
// content. The CRLF that tests add after them belongs to the boundary delimiter that follows.
constexpr char fake_summary[] = "Content-Type: text/plain\r\n\r\nSUMMARY\r\n";
constexpr char fake_archive[] = "Content-Type: application/zip\r\n\r\nZIP\r\n";

// The boundary GMime chose for the new top-level multipart.
std::string boundary_of(const std::string& content_type)
{
    // GMime picks this value anew, so tests read it from the changed Content-Type field and build
    // their expected body from it.
    const auto at = content_type.find("boundary=");
    if (at == std::string::npos)
        return "<no boundary>";
    // Skips the 9 characters of "boundary=" and takes the rest of the value, which relies on the
    // boundary being the last parameter.
    std::string b = content_type.substr(at + 9);
    if (!b.empty() && b.front() == '"')
        b = b.substr(1, b.find('"', 1) - 1);
    return b;
}

// The private copy costs as much memory as the message: it is made only when
// something below the top-level header or a body is to change.
TEST_F(ExecuteTest, TopLevelFieldEditsNeedNoCopyOfTheMessage)
{
    struct row_t {
        const char* name;
        std::function<void(action_tree_t&)> record;
        bool copy;      // a private copy was parsed
        bool new_body;  // the result carries a new body
    };
    // Renaming at the top level is the case where the two flags differ: it needs the parsed copy
    // but leaves the body as it was. The empty path in the changed-field row names the root just
    // as "/" does.
    const std::vector<row_t> rows = {
        {"nothing", [](action_tree_t&) {}, false, false},
        {"added field",
         [](action_tree_t& t) {
             t.add_header_action("/", added_field_t{"X-A", "1"});
         },
         false, false},
        {"changed field",
         [](action_tree_t& t) {
             t.add_header_action("", changed_field_t{1, "Subject", "s"});
         },
         false, false},
        {"renamed fields", [](action_tree_t& t) { t.add_header_action("/", changed_name_t{"X-Old"}); }, true, false},
        {"field of a part",
         [](action_tree_t& t) {
             t.add_header_action("/2/", added_field_t{"X-A", "1"});
         },
         true, true},
        {"repack", [](action_tree_t& t) { t.add_body_action("/2/", repack_t{}); }, true, true},
    };
    for (const auto& r : rows) {
        const auto result = execute("mixed_attachment.eml", r.record);
        // message() is null as long as no copy has been parsed.
        EXPECT_EQ(tree->message() != nullptr, r.copy) << r.name;
        EXPECT_EQ(result.new_body.has_value(), r.new_body) << r.name;
    }
    // Doing without the copy must not lose the edit, so the added field is looked for in the
    // result.
    const auto added = execute("mixed_attachment.eml", rows[1].record);
    ASSERT_EQ(added.added_fields.size(), 1u);
}

TEST_F(ExecuteTest, RepackOneAttachmentKeepsTheOthersByteForByte)
{
    const auto result = execute("mixed_attachment.eml", [](action_tree_t& t) { t.add_body_action("/2/", repack_t{}); });
    const std::string original = fixture_body("mixed_attachment.eml");
    // The PDF part goes; the summary comes first and the archive last.
    const auto pdf = original.find("--MIX\r\nContent-Type: application/pdf");
    const auto png = original.find("--MIX\r\nContent-Type: image/png");
    std::string want = original;
    // The erase comes first because both offsets refer to the untouched text and would be wrong
    // after an insertion.
    want.erase(pdf, png - pdf);
    want.insert(0, std::string("--MIX\r\n") + fake_summary + "\r\n");
    // Searched again, since the edits before it have shifted the end. The trailing dashes single
    // out the closing delimiter.
    want.insert(want.find("--MIX--"), std::string("--MIX\r\n") + fake_archive + "\r\n");
    EXPECT_EQ(result.new_body.value_or("<none>"), want);
    // The message is already multipart/mixed and keeps its boundary, so no top-level field has to
    // change.
    EXPECT_TRUE(result.changed_fields.empty());
    EXPECT_TRUE(result.added_fields.empty());
    EXPECT_EQ(fake.paths, std::vector<std::string>{"/2/"});
}

TEST_F(ExecuteTest, EveryPartRepackedMeansTheWholeMessage)
{
    struct row_t {
        const char* name;
        const char* fixture;
        // Recorded one at a time, yet together they must lead to a single repack of the entire
        // message.
        std::vector<const char*> paths;
        bool had_transfer_encoding;
    };
    const row_t rows[] = {
        {"all parts of multipart/mixed", "mixed_attachment.eml", {"/2/", "/3/", "/4/", "/5/"}, false},
        {"single-part message", "attachment_only.eml", {"/"}, true},
    };
    for (const auto& r : rows) {
        // The check for exactly one call below needs a counter that starts at 0 for each row.
        fake = fake_repacker_t();
        const auto result = execute(r.fixture, [&](action_tree_t& t) {
            for (const char* path : r.paths)
                t.add_body_action(path, repack_t{});
            t.add_body_action("/1/", repack_t{});  // the text part is no attachment: whole message anyway
        });
        EXPECT_EQ(fake.whole_calls, 1) << r.name;
        // The repacker gets the complete stored message with its header, not just the body.
        EXPECT_EQ(fake.whole, std::string(ks::lua::test::load_fixture(r.fixture).view())) << r.name;
        ASSERT_GE(result.changed_fields.size(), 1u) << r.name;
        EXPECT_EQ(result.changed_fields[0].name, "Content-Type") << r.name;
        // rfind() with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(result.changed_fields[0].value.rfind("multipart/mixed; boundary=", 0), 0u) << r.name;
        // The old encoding described a body that is gone. An empty value removes the field, as it
        // would be wrong for the new multipart.
        if (r.had_transfer_encoding) {
            ASSERT_EQ(result.changed_fields.size(), 2u) << r.name;
            EXPECT_EQ(result.changed_fields[1], (changed_field_t{1, "Content-Transfer-Encoding", ""})) << r.name;
        } else {
            EXPECT_EQ(result.changed_fields.size(), 1u) << r.name;
        }
        const std::string b = boundary_of(result.changed_fields[0].value);
        EXPECT_EQ(result.new_body.value_or("<none>"),
                  "--" + b + "\r\n" + fake_summary + "\r\n--" + b + "\r\n" + fake_archive + "\r\n--" + b + "--\r\n")
            << r.name;
    }
}

TEST_F(ExecuteTest, InlineImageOfRelatedMessage)
{
    // Adding the summary and the archive to a multipart/related would make them part of the
    // related set. A new multipart/mixed is put around it, so the top-level Content-Type changes
    // here, unlike for a message that is mixed already.
    const auto result = execute("related_inline.eml", [](action_tree_t& t) { t.add_body_action("/2/", repack_t{}); });
    ASSERT_EQ(result.changed_fields.size(), 1u);
    EXPECT_EQ(result.changed_fields[0].name, "Content-Type");
    const std::string b = boundary_of(result.changed_fields[0].value);
    // The remaining HTML part stays inside its multipart/related, between summary and archive.
    const std::string want = "--" + b + "\r\n" + fake_summary + "\r\n--" + b +
                             "\r\nContent-Type: multipart/related; boundary=\"REL\"\r\n\r\n"
                             "--REL\r\nContent-Type: text/html; charset=us-ascii\r\n\r\n"
                             "<p><img src=\"cid:pic@example.org\"></p>\r\n\r\n--REL--\r\n\r\n--" +
                             b + "\r\n" + fake_archive + "\r\n--" + b + "--\r\n";
    EXPECT_EQ(result.new_body.value_or("<none>"), want);
    EXPECT_EQ(fake.paths, std::vector<std::string>{"/2/"});
}

TEST_F(ExecuteTest, CuredContentReplacesThePart)
{
    const auto result =
        execute("mixed_attachment.eml", [](action_tree_t& t) { t.add_body_action("/2/", std::string("cured")); });
    const std::string original = fixture_body("mixed_attachment.eml");
    // The part keeps its base64 encoding, so the content is encoded again: the 5 bytes of "cured"
    // become "Y3VyZWQ=". The field lines around it stay as they were.
    EXPECT_EQ(result.new_body.value_or("<none>"),
              replaced(original,
                       "JVBERi0xLjQKJSBmaXh0dXJlCjEgMCBvYmogPDwgPj4gZW5kb2JqCnRyYWlsZXIgPDwgPj4KJSVF\r\nT0YK\r\n",
                       "Y3VyZWQ=\r\n"));
    EXPECT_TRUE(fake.paths.empty());
    EXPECT_EQ(fake.whole_calls, 0);
}

// A container read from its decoded bytes has parts only in the hook's
// reading, not in the copy the rebuild works on: an edit inside one is
// refused with its own error, an edit beside or on it leaves its bytes as
// they came.
TEST_F(ExecuteTest, EditsInsideEncodedContainersAreRefused)
{
    // The carried message is in quoted-printable, where "=3D" stands for an equals sign. The raw
    // text therefore differs from what a hook reads, and a rewrite of it would show.
    const std::string forwarded = "--B\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
                                  "--B\r\nContent-Type: message/rfc822\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
                                  "Subject: a=3Db\r\nContent-Type: text/plain\r\n\r\nzebra=3D\r\n"
                                  "--B--\r\n";
    const std::string message = "Subject: s\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n" + forwarded;
    // "=2D-B" decodes to the opening delimiter "--B". The part exists only after decoding, as the
    // raw bytes contain just the closing delimiter.
    const std::string qp_multipart =
        "Subject: s\r\nContent-Type: multipart/mixed; boundary=B\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
        "=2D-B\r\nContent-Type: text/plain\r\n\r\nzebra\r\n--B--\r\n";
    const std::string refused = "an edit inside an encoded container (%) cannot be written back";
    struct row_t {
        const char* name;
        // A reference to one of the strings above, which outlive the rows.
        const std::string& bytes;
        std::function<void(action_tree_t&)> record;
        // For a refused edit this holds only the path, which is put in place of the percent sign
        // in the expected message.
        std::string error;  // empty: executed, the encoded part's bytes as they came
    };
    const std::vector<row_t> rows = {
        {"field of the nested message", message,
         [](action_tree_t& t) { t.add_header_action("/2/1/", added_field_t{"X-A", "1"}); }, "/2/1/"},
        {"cure inside the nested message", message,
         [](action_tree_t& t) { t.add_body_action("/2/1/", std::string("cured")); }, "/2/1/"},
        {"part of a multipart in quoted-printable", qp_multipart,
         [](action_tree_t& t) { t.add_header_action("/1/", added_field_t{"X-A", "1"}); }, "/1/"},
        {"field of the encoded part itself", message,
         [](action_tree_t& t) { t.add_header_action("/2/", added_field_t{"X-A", "1"}); }, ""},
        {"field of the part beside it", message,
         [](action_tree_t& t) { t.add_header_action("/1/", added_field_t{"X-A", "1"}); }, ""},
    };
    for (const auto& r : rows) {
        // Each row gets its own tree, so an edit that was refused does not affect the next one.
        tree = std::make_unique<action_tree_t>(env.load_bytes(r.bytes));
        try {
            r.record(*tree);
            const auto result = tree->execute(fake);
            // Reached only if nothing was thrown, so a row that expects a refusal fails here.
            EXPECT_EQ(r.error, "") << r.name << ": executed";
            // The bytes must still be in quoted-printable. Decoded and written back, they would
            // read "a=b" and no longer match.
            EXPECT_NE(result.new_body.value_or("").find("Subject: a=3Db\r\nContent-Type: text/plain\r\n\r\nzebra=3D\r\n"),
                      std::string::npos)
                << r.name << ": " << result.new_body.value_or("<none>");
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), replaced(refused, "%", r.error)) << r.name;
        }
    }
}

// A multipart whose split found no part is one text leaf to a hook, and a
// multipart with no part in the copy: its cure is refused with its own error;
// a repack or a field of its own is written as for any part.
TEST_F(ExecuteTest, CureOfAnUnsplitMultipartIsRefused)
{
    // The inner multipart declares boundary Z, but no line with that delimiter follows, so
    // splitting it finds no part.
    const std::string message = "Subject: s\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n"
                                "--B\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
                                "--B\r\nContent-Type: multipart/mixed; boundary=Z\r\nContent-Disposition: attachment\r\n\r\n"
                                "zebra, no delimiter\r\n"
                                "--B--\r\n";
    struct row_t {
        const char* name;
        std::function<void(action_tree_t&)> record;
        const char* error;  // nullptr: executed
    };
    const std::vector<row_t> rows = {
        {"cure", [](action_tree_t& t) { t.add_body_action("/2/", std::string("cured")); },
         "a multipart read as one text (/2/) cannot be cured: it has no content of its own to replace"},
        {"repack", [](action_tree_t& t) { t.add_body_action("/2/", repack_t{}); }, nullptr},
        {"field of its own", [](action_tree_t& t) { t.add_header_action("/2/", added_field_t{"X-A", "1"}); }, nullptr},
    };
    for (const auto& r : rows) {
        tree = std::make_unique<action_tree_t>(env.load_bytes(message));
        try {
            r.record(*tree);
            const auto result = tree->execute(fake);
            // A null error means the edit must succeed. Getting here with an error set means the
            // refusal did not happen.
            EXPECT_EQ(r.error, nullptr) << r.name << ": executed";
            EXPECT_TRUE(result.new_body.has_value()) << r.name;
        } catch (const std::runtime_error& e) {
            // If a row that should succeed throws, the message is compared with "(executed)",
            // which makes the test fail and shows the actual text.
            EXPECT_STREQ(e.what(), r.error ? r.error : "(executed)") << r.name;
        }
    }
}

TEST_F(ExecuteTest, SecondRunWorksOnAFreshCopy)
{
    // Combines an edit that removes a part with one that adds a field. Applied twice to the same
    // copy, they would find /2/ gone or write X-Seen a second time.
    const auto first = execute("mixed_attachment.eml", [](action_tree_t& t) {
        t.add_body_action("/2/", repack_t{});
        t.add_header_action("/3/", added_field_t{"X-Seen", "1"});
    });
    const auto second = tree->execute(fake);
    // The results can be equal byte for byte because the top-level multipart keeps its own
    // boundary and none is generated.
    EXPECT_EQ(first, second);
    // The second run asks the repacker again and does not reuse the parts of the first.
    EXPECT_EQ(fake.paths, (std::vector<std::string>{"/2/", "/2/"}));
}

}  // namespace
