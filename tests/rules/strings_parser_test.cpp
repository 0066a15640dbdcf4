// Translation-file parser: statements, escapes, comments, positions of
// syntax errors, and the same results whatever the chunking.
#include "rules/utils/strings_parser.hpp"
#include "rules/utils/strings_parser_exception.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using ks::legacy::utils::strings_parser_exception_t;
using ks::legacy::utils::strings_parser_t;
using statements_t = std::vector<std::pair<std::string, std::string>>;

// What one run of the parser leaves behind, in a form that can be compared between different
// chunkings of the same input. Statements delivered before an error stay in the list.
struct outcome_t {
    statements_t statements;
    // Read after the last call, also when that call threw. It is true only if the input stopped
    // between statements and outside a comment.
    bool complete = false;
    std::optional<std::string> error;  // what() of the syntax error
    // This and column stay 0 unless a syntax error was caught.
    int line = 0;
    int column = 0;
};

// Feeds `input` in chunks that end at the given split points.
outcome_t run(const std::string& input, const std::vector<std::size_t>& splits)
{
    // One parser serves all the chunks of a run, since its state must carry an open string, escape
    // or comment over to the next call.
    outcome_t out;
    strings_parser_t parser;
    // The parser hands over both strings as rvalues, so they are moved into the list.
    const strings_parser_t::callback_t collect = [&out](std::string&& key, std::string&& value) {
        out.statements.emplace_back(std::move(key), std::move(value));
    };
    std::size_t from = 0;
    try {
        // The split points must be in ascending order and no greater than the input size, or the
        // ranges would run backwards or past the end. A split equal to the previous one gives an
        // empty chunk.
        for (std::size_t to : splits) {
            parser.parse(input.data() + from, input.data() + to, collect);
            from = to;
        }
        // Feeds what is left after the last split. With no splits this is the whole input, and
        // with a split at the very end it is an empty range.
        parser.parse(input.data() + from, input.data() + input.size(), collect);
    } catch (const strings_parser_exception_t& e) {
        // The exception ends the feeding, so later chunks are not tried. Its message already
        // contains the position; the two numbers are kept as well for direct comparison.
        out.error = e.what();
        out.line = e.line();
        out.column = e.column();
    }
    out.complete = parser.complete();
    return out;
}

// Text for failure messages. Line and column are not added because the error text names them.
std::string describe(const outcome_t& o)
{
    std::string text = "{";
    for (const auto& [k, v] : o.statements)
        text += "[" + k + "]=[" + v + "] ";
    text += o.complete ? "complete" : "incomplete";
    if (o.error)
        text += ", error " + *o.error;
    return text + "}";
}

// Leaves out line and column, so the table test can compare against a wanted outcome that never
// sets them. A wrong position still shows, because it is part of the error text.
bool same(const outcome_t& a, const outcome_t& b)
{
    return a.statements == b.statements && a.complete == b.complete && a.error == b.error;
}

// One input with its expected outcome. An input can be incomplete without an error, such as a
// value whose closing quote has not come yet, and more data could still finish it.
struct row_t {
    const char* name;
    std::string input;
    // Lists only statements whose semicolon was read: "a"="b" without one gives an empty list.
    statements_t want;
    bool complete;
    std::optional<std::string> error;
};

// The table is built on first use and shared by the whole-input test and the chunking test.
// Columns count from 1 and name the byte that could not be accepted. In "a" / ="b"; that is column
// 6, the space after the slash, since the slash at column 5 could still have begun a comment.
const std::vector<row_t>& rows()
{
    static const std::vector<row_t> table = {
        {"empty file", "", {}, true, {}},
        {"whitespace and comments only", " \t\r\n\v\f/* block */ // line\n", {}, true, {}},
        {"no whitespace at all", R"("a"="b";)", {{"a", "b"}}, true, {}},
        {"comment between every two tokens", "/*0*/\"a\"/*1*/=// 2\n\"b\"/* 3 */;// 4\n", {{"a", "b"}}, true, {}},
        {"spread over lines", "\n  \"key\"\n  =\n  \"value\"\n  ;\n", {{"key", "value"}}, true, {}},
        {"two statements", R"("a"="1"; "b"="2";)", {{"a", "1"}, {"b", "2"}}, true, {}},
        {"empty key and value", R"(""="";)", {{"", ""}}, true, {}},
        {"escapes", R"("\\\"\n\r"="x";)", {{"\\\"\n\r", "x"}}, true, {}},
        {"unicode escape two bytes", R"("\U00e9"="\U00E9";)", {{"\xC3\xA9", "\xC3\xA9"}}, true, {}},
        {"unicode escape one byte", R"("\U0041"="\U007f";)", {{"A", "\x7f"}}, true, {}},
        {"unicode escape boundaries",
         R"("\U0080\U07FF"="\U0800\UFFFF";)",
         {{"\xC2\x80\xDF\xBF", "\xE0\xA0\x80\xEF\xBF\xBF"}},
         true,
         {}},
        {"surrogate encoded like any code point", R"("\UD800"="";)", {{"\xED\xA0\x80", ""}}, true, {}},
        {"raw bytes and line feeds in strings", "\"a\nb\"=\"\xC3\xA9\t\";", {{"a\nb", "\xC3\xA9\t"}}, true, {}},
        {"comment markers inside strings", R"("/* x */"="// y";)", {{"/* x */", "// y"}}, true, {}},
        {"missing semicolon", R"("a"="b")", {}, false, {}},
        {"unterminated value", R"("a"="b)", {}, false, {}},
        {"line comment without line feed", "\"a\"=\"b\"; // end", {{"a", "b"}}, false, {}},
        {"line comment with line feed", "\"a\"=\"b\"; // end\n", {{"a", "b"}}, true, {}},
        {"unterminated block comment", "/* x", {}, false, {}},
        {"slash star slash leaves the comment open", "/*/", {}, false, {}},
        {"star star slash closes", "/**/", {}, true, {}},
        {"byte-order mark", "\xEF\xBB\xBF\"a\"=\"b\";", {}, false, "line 1, column 1: Syntax error"},
        {"letter first", "key = \"v\";", {}, false, "line 1, column 1: Syntax error"},
        {"stray letter after a statement", R"("a"="b"; x)", {{"a", "b"}}, false, "line 1, column 10: Syntax error"},
        {"lower-case u escape", R"("\u00e9"="";)", {}, false, "line 1, column 3: Syntax error"},
        {"tab escape", R"("a"="\t";)", {}, false, "line 1, column 7: Syntax error"},
        {"two digits then quote", R"("\U00"="";)", {}, false, "line 1, column 6: Syntax error"},
        {"lone slash", R"("a" / ="b";)", {}, false, "line 1, column 6: Syntax error"},
        {"missing equals", "\"a\"\t\"b\";", {}, false, "line 1, column 5: Syntax error"},
        {"missing value", R"("a"=;)", {}, false, "line 1, column 5: Syntax error"},
        {"junk after value", R"("a"="b"x)", {}, false, "line 1, column 8: Syntax error"},
        {"position after line feeds", "\n\n  q", {}, false, "line 3, column 3: Syntax error"},
        {"line feed inside a key counts", "\"a\nb\"=\"c\" ?", {}, false, "line 2, column 8: Syntax error"},
        {"line feed inside a comment counts", "/*\n\n*/ !", {}, false, "line 3, column 4: Syntax error"},
    };
    return table;
}

// Feeds each input in one call, which gives the reference behaviour that the chunking test relies
// on.
TEST(StringsParser, Table)
{
    for (const auto& row : rows()) {
        const outcome_t got = run(row.input, {});
        outcome_t want;
        want.statements = row.want;
        want.complete = row.complete;
        want.error = row.error;
        EXPECT_TRUE(same(got, want)) << row.name << ": got " << describe(got) << ", want " << describe(want);
    }
}

// Chunk boundaries may fall anywhere: inside strings, escapes, comments.
TEST(StringsParser, SameResultAtEverySplitPointAndBytewise)
{
    for (const auto& row : rows()) {
        const outcome_t whole = run(row.input, {});
        // The range includes 0 and the full size, so an empty first chunk and an empty last chunk
        // are tried too.
        for (std::size_t split = 0; split <= row.input.size(); ++split) {
            const outcome_t got = run(row.input, {split});
            EXPECT_TRUE(same(got, whole))
                << row.name << " split at " << split << ": got " << describe(got) << ", want " << describe(whole);
        }
        std::vector<std::size_t> every;
        // Splits at 1 to size - 1 make chunks of one byte each, the last byte being fed by the
        // final call in run. An empty input adds no split and gets a single empty call.
        for (std::size_t i = 1; i < row.input.size(); ++i)
            every.push_back(i);
        const outcome_t bytewise = run(row.input, every);
        EXPECT_TRUE(same(bytewise, whole))
            << row.name << " byte by byte: got " << describe(bytewise) << ", want " << describe(whole);
        // Compared apart because same() ignores the two numbers. A position kept per chunk and not
        // per parser would fail here.
        EXPECT_EQ(bytewise.line, whole.line) << row.name;
        EXPECT_EQ(bytewise.column, whole.column) << row.name;
    }
}

TEST(StringsParser, PositionCountsBytes)
{
    strings_parser_t parser;
    const std::string input = "\"\xC3\xA9\"\n=";  // a two-byte character counts twice
    parser.parse(input.data(), input.data() + input.size(), {});
    EXPECT_EQ(parser.line(), 2);
    EXPECT_EQ(parser.column(), 2);
    EXPECT_FALSE(parser.complete());
}

// A syntax error is final for the parser object: later calls throw the same error again, whatever
// they are given, and read nothing. A caller needs a new parser to start over.
TEST(StringsParser, FailedParserRefusesEveryLaterCallAtTheSamePosition)
{
    strings_parser_t parser;
    const std::string bad = "\n  x";
    EXPECT_THROW(parser.parse(bad.data(), bad.data() + bad.size(), {}), strings_parser_exception_t);
    const std::string good = R"("a"="b";)";
    int calls = 0;
    const strings_parser_t::callback_t count = [&calls](std::string&&, std::string&&) { ++calls; };
    // The cast gives both list elements the same pointer type, without which the type of the list
    // could not be deduced.
    for (const std::string* input : {&good, static_cast<const std::string*>(nullptr)}) {
        try {
            if (input)
                parser.parse(input->data(), input->data() + input->size(), count);
            else
                parser.parse(nullptr, nullptr, count);  // even an empty range
            ADD_FAILURE() << "no error after a failed call";
        } catch (const strings_parser_exception_t& e) {
            EXPECT_STREQ(e.what(), "line 2, column 3: Syntax error");
        }
    }
    // The second input is correct by itself, so a count of 0 proves that the failed parser did not
    // read it.
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(parser.complete());
}

// Exceptions from the callback reach the caller unchanged and, unlike a syntax error, do not put
// the parser out of use.
TEST(StringsParser, CallbackFailuresPassThrough)
{
    {
        // An empty callback is only a problem once a statement completes.
        strings_parser_t parser;
        const std::string head = R"("a"="b")";
        EXPECT_NO_THROW(parser.parse(head.data(), head.data() + head.size(), {}));
        const std::string tail = ";";
        // The semicolon completes the statement, and calling an empty std::function throws
        // bad_function_call.
        EXPECT_THROW(parser.parse(tail.data(), tail.data() + tail.size(), {}), std::bad_function_call);
    }
    {
        strings_parser_t parser;
        const std::string input = R"("a"="b"; "c"="d";)";
        int calls = 0;
        // Counts before it throws, so the failed delivery is included in calls and only the first
        // one fails.
        const strings_parser_t::callback_t first_fails = [&calls](std::string&&, std::string&&) {
            if (++calls == 1)
                throw std::runtime_error("full");
        };
        EXPECT_THROW(parser.parse(input.data(), input.data() + input.size(), first_fails), std::runtime_error);
        // The statement counted as read: the rest of the input follows on.
        const std::string rest = input.substr(8);
        // The first statement takes 8 bytes, so the rest begins right after its semicolon. Feeding
        // from the start again would deliver that statement a second time.
        parser.parse(rest.data(), rest.data() + rest.size(), first_fails);
        // One failed call for "a" and one for "c": the statement whose callback threw is not
        // delivered again.
        EXPECT_EQ(calls, 2);
        EXPECT_TRUE(parser.complete());
    }
}

// A negative column drops the column from the message, and a negative line drops the whole
// position, even if a column is given. Zero counts as a real position and is printed.
TEST(StringsParserException, MessageForms)
{
    struct {
        int line;
        int column;
        const char* want;
    } rows[] = {
        {5, 7, "line 5, column 7: Syntax error"},
        {0, 0, "line 0, column 0: Syntax error"},
        {5, -1, "line 5: Syntax error"},
        {-1, 3, "Syntax error"},
        {-1, -1, "Syntax error"},
    };
    for (const auto& row : rows) {
        const strings_parser_exception_t e("Syntax error", row.line, row.column);
        EXPECT_STREQ(e.what(), row.want) << "got " << e.what() << ", want " << row.want;
        // The accessors return the numbers as passed in, including those the message leaves out:
        // for -1 and 3 the text has no position, but column() is still 3.
        EXPECT_EQ(e.line(), row.line);
        EXPECT_EQ(e.column(), row.column);
    }
}

}  // namespace
