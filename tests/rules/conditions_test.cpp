// Match sets, header actions and the conditions decided from the request
// itself, against the shared mail fixtures; the two name matchers.
#include "rules/conditions/conditions.hpp"
#include "rules/conditions/keyword_automaton.hpp"
#include "rules/conditions/pattern.hpp"
#include "rules/conditions/name_matchers.hpp"
#include "rules/engine/header_transforms.hpp"
#include "rules/engine/match.hpp"
#include "rules/language/rule_parser.hpp"
#include "rules/mime/message.hpp"

#include "foundation/zx/error.hpp"
#include "foundation/zx/log.hpp"

#include "list.pb.h"
#include "rules.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/regex.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

using namespace ks::legacy;
using namespace ks::legacy::rules;
using namespace ks::legacy::rules::conditions;

// Opened in binary so that CRLF line ends and raw 8-bit bytes reach the parser as stored. A
// fixture that can't be read records a failure, but the test goes on with empty text, so later
// failures in the same test may only be follow-ups.
std::shared_ptr<mime::message_t> load(const std::string& name)
{
    std::ifstream in(std::string(KS_SOURCE_DIR) + "/tests/fixtures/mail/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return mime::make_message(std::move(bytes));
}

// The one condition of "<text> : PASS".
zx::RuleCondition condition(const std::string& text)
{
    // The condition is returned by value because the rule set that owns it ends with this
    // function. Text such as "header match ('x')" gets an action appended since the parser takes
    // whole rules; the first condition of the first rule is the one wanted.
    zx::RuleSet rules;
    cf_rule_parse(text + " : PASS", rules);
    return rules.rule(0).condition(0);
}

// Log lines written while the object lives.
struct log_capture_t {
    // The installed function holds this object's address, so a capture must stay where it was
    // built and must not be copied or moved. Captures have to end in reverse order of creation,
    // because each destructor puts back the function that its constructor found.
    log_capture_t()
    {
        previous = zx::util::exchange_log_function(
            [this](zx::util::log_level_t, const std::string& text) { lines.push_back(text); });
    }
    ~log_capture_t() { zx::util::exchange_log_function(previous); }
    std::vector<std::string> lines;
    zx::util::log_function_t previous;
};

// A compact text of a match set: "key{members}" in key order, then "*{...}".
std::string describe(const match_t& m)
{
    // Only fields that are set are printed, so a field set to an empty text still shows: an empty
    // pattern that matched the sender gives "{from=}", while a match with nothing recorded gives
    // "{}". Several tests depend on telling these two apart.
    std::string s;
    auto add = [&](const char* name, const boost::optional<std::string>& v) {
        if (v)
            s += std::string(s.empty() ? "" : " ") + name + "=" + *v;
    };
    add("header", m.header_regex);
    add("body", m.body_regex);
    add("part_header", m.body_part_header_regex);
    add("attachment", m.attachment_name_regex);
    add("from", m.mail_from_regex);
    add("rcpt", m.rcpt_to_regex);
    add("ip", m.src_ip);
    // Each pattern is followed by a comma, the last one too. A set holding "one" and "two" prints
    // as "all=one,two,", and a set that is present but empty prints as "all=", which differs from
    // no set at all.
    if (m.rcpt_to_all_regex) {
        s += std::string(s.empty() ? "" : " ") + "all=";
        for (const auto& p : *m.rcpt_to_all_regex)
            s += p + ",";
    }
    if (m.spam_score)
        s += std::string(s.empty() ? "" : " ") + "score";
    // The bits are printed highest first, so with nine bits a set bit 3 reads "000001000". Cured
    // content and the score's value do not show in this text and need checks of their own.
    if (m.threat)
        s += std::string(s.empty() ? "" : " ") + "threat=" + m.threat->virus_types.to_string();
    return "{" + s + "}";
}

std::string describe(const match_set_t& set)
{
    std::string s;
    // Every part is followed by a space. An expected text that ends in parts therefore ends in a
    // space, while one that ends in the whole-message entry does not.
    for (const auto& [key, m] : set.parts)
        s += key + describe(m) + " ";
    if (set.whole)
        s += "*" + describe(*set.whole);
    return s;
}

match_t body(const std::string& pattern)
{
    match_t m;
    m.body_regex = pattern;
    return m;
}

// With whole set, the message-wide entry is an empty match, which prints as "*{}".
match_set_t parts_of(std::initializer_list<std::pair<const char*, match_t>> parts, bool whole = false)
{
    match_set_t set;
    for (const auto& [key, m] : parts)
        set.add(key, m);
    if (whole)
        set.set_whole({});
    return set;
}

TEST(MatchSets, UniteAndIntersect)
{
    match_t attachment_b;
    attachment_b.attachment_name_regex = "b";
    // The expected texts show how the whole-message entry behaves. In an intersection it stands
    // for every part of the other side, so parts held against a whole survive with their own
    // patterns, and the whole itself stays only when both sides have one. Without a whole, only
    // common keys count: 1.1 against 1.2 leaves nothing. A union keeps everything, and where both
    // sides have body patterns "a" and "z" for 1.1, the left one, "a", stays.
    struct row_t {
        const char* name;
        match_set_t left, right;
        bool intersect;
        std::string want;
    } rows[] = {
        {"parts and whole: parts stay, whole goes", parts_of({{"1.1", body("a")}, {"1.2", body("b")}}),
         parts_of({}, true), true, "1.1{body=a} 1.2{body=b} "},
        {"whole and a part: the part comes in, whole goes", parts_of({}, true), parts_of({{"1.2", body("x")}}), true,
         "1.2{body=x} "},
        {"disjoint parts", parts_of({{"1.1", body("a")}}), parts_of({{"1.2", body("b")}}), true, ""},
        {"both whole", parts_of({{"1.1", body("a")}}, true), parts_of({{"1.2", body("b")}}, true), true,
         "1.1{body=a} 1.2{body=b} *{}"},
        {"union merges a common part", parts_of({{"1.1", body("a")}}), parts_of({{"1.1", attachment_b}}), false,
         "1.1{body=a attachment=b} "},
        {"union keeps this side's pattern", parts_of({{"1.1", body("a")}}),
         parts_of({{"1.1", body("z")}, {"1.3", body("c")}}), false, "1.1{body=a} 1.3{body=c} "},
        {"union takes the other whole", parts_of({}), parts_of({}, true), false, "*{}"},
    };
    for (auto& row : rows) {
        // Both operations change the left side in place, which is why the rows are not const and
        // each row can be run only once.
        row.intersect ? row.left.intersect(row.right) : row.left.unite(row.right);
        EXPECT_EQ(describe(row.left), row.want) << row.name;
    }
}

TEST(MatchSets, RuleCombinations)
{
    // header_match (whole) and attachment_name_match (1.2, 1.3) both held:
    // repacking takes the two attachments, the report keeps everything.
    message_matches_t header, attachment, body_only;
    match_t h;
    h.header_regex = "^subject:";
    header.parts.set_whole(h);
    match_t a;
    a.attachment_name_regex = "exe";
    attachment.parts.add("1.2", a);
    attachment.parts.add("1.3", a);
    body_only.parts.add("1.1", body("x"));

    // The whole-message header match covers both attachments, so they remain, but its pattern
    // "^subject:" is not carried into them. The union below is where that pattern is kept.
    EXPECT_EQ(describe(intersect_rule_matches({header, attachment}).parts), "1.2{attachment=exe} 1.3{attachment=exe} ");
    EXPECT_EQ(describe(intersect_rule_matches({attachment, body_only}).parts), "");
    // With no conditions to narrow it, the intersection starts and ends as the whole message.
    // Returning an empty set here would mean that nothing matched.
    EXPECT_EQ(describe(intersect_rule_matches({}).parts), "*{}");
    message_matches_t report;
    // The report is added to rather than replaced, so it has to start empty for this comparison to
    // show only the two inputs.
    unite_rule_matches(report, {header, attachment});
    EXPECT_EQ(describe(report.parts), "1.2{attachment=exe} 1.3{attachment=exe} *{header=^subject:}");
}

TEST(MatchSets, MergeAndEmptiness)
{
    match_t a, b;
    a.rcpt_to_all_regex = std::set<std::string>{"x"};
    b.rcpt_to_all_regex = std::set<std::string>{"y", "x"};
    a.header_regex = "first";
    b.header_regex = "second";
    b.threat = threat_match_t{};
    b.threat->virus_types.set(3);
    // Merging fills in what this side lacks and keeps what it has: the header stays "first", the
    // recipient patterns become the union x and y, and the threat, absent on the left, is taken
    // over from the right.
    a.merge(b);
    EXPECT_EQ(describe(a), "{header=first all=x,y, threat=000001000}");

    match_t threat_a, threat_b;
    threat_a.threat = threat_match_t{};
    threat_a.threat->virus_types.set(1);
    threat_a.threat->cured_content = "cured";
    threat_b.threat = threat_match_t{};
    threat_b.threat->virus_types.set(2);
    threat_b.threat->cured_content = "other";
    // When both sides have a threat the type bits are combined, bits 1 and 2 giving 110, but the
    // cured content can't be combined and the left one is kept.
    threat_a.merge(threat_b);
    EXPECT_EQ(threat_a.threat->virus_types.to_string(), "000000110");
    EXPECT_EQ(*threat_a.threat->cured_content, "cured");

    match_t only_attachment;
    only_attachment.attachment_name_regex = "x";
    EXPECT_FALSE(only_attachment.empty());
    EXPECT_TRUE(match_t{}.empty());
    // A whole-message entry counts as a match even when it records no pattern, so a set that holds
    // only "*{}" is not empty.
    EXPECT_FALSE(parts_of({}, true).empty());
    EXPECT_TRUE(parts_of({}).empty());

    auto set = parts_of({{"1.1", body("old")}});
    // Adding under a key that exists replaces the entry. This is the opposite of a union, where
    // the pattern already there wins, so the two can't be exchanged.
    set.add("1.1", body("new"));
    EXPECT_EQ(describe(set), "1.1{body=new} ");
    // The set has one part, so the empty function really is called and the standard library
    // throws. On a set without entries this line would prove nothing.
    EXPECT_THROW(set.for_each({}), std::bad_function_call);
}

std::string header_of(const mime::message_t& m)
{
    // The cut falls after the CRLF that ends the last field, leaving out the blank line and the
    // body. It relies on the blank line being there; the messages used with it all have one.
    std::string out;
    m.to_string(out);
    return out.substr(0, out.find("\r\n\r\n") + 2);
}

TEST(HeaderActions, ChangeAndAdd)
{
    // Subject occurs twice, in different letter case, with another field between. This shows both
    // that names are compared without regard to case and that only the first field found is
    // changed.
    const std::string twice = "Subject: one\r\nX-Tag: a\r\nsubject: two\r\n\r\nbody\r\n";
    struct row_t {
        const char* name;
        std::string actions;  // rule-language actions applied in order
        std::string want;
    } rows[] = {
        {"first of two fields, any case", "CHANGE_HEADER('SUBJECT', '[x] ' + _value)",
         "Subject: [x] one\r\nX-Tag: a\r\nsubject: two\r\n"},
        {"no components empties the value", "CHANGE_HEADER('x-tag', )", ""},
        {"value twice", "CHANGE_HEADER('X-Tag', _value + _value)", "Subject: one\r\nX-Tag: aa\r\nsubject: two\r\n"},
        {"missing field: nothing added", "CHANGE_HEADER('X-None', 'v')",
         "Subject: one\r\nX-Tag: a\r\nsubject: two\r\n"},
        {"added field comes last and is not the one changed",
         "ADD_HEADER('Subject', 'three'), CHANGE_HEADER('Subject', 'changed')",
         "Subject: changed\r\nX-Tag: a\r\nsubject: two\r\nSubject: three\r\n"},
    };
    for (const auto& row : rows) {
        zx::RuleSet rules;
        try {
            cf_rule_parse(row.actions, rules);
        } catch (const boost::system::system_error&) {
            // The parser refuses an empty component list, and the row for it is marked by an empty
            // expected text. A parse error in another row still fails here, since its expected
            // text is not empty.
            EXPECT_EQ(row.want, "") << row.name << ": the text form needs a component";
            continue;
        }
        header_transforms_t transforms;
        for (const auto& rule : rules.rule()) {
            // Actions separated by commas come out of the parser as separate rules in written
            // order, and they are queued in that order. The rows use only these two actions, so
            // whatever is not an addition is taken as a change.
            if (rule.action().has_add_header())
                queue_add_header(transforms, rule.action().add_header());
            else
                queue_change_header(transforms, rule.action().change_header());
        }
        // Applying the transforms changes the message itself, so each row gets a fresh one. In the
        // last row the change is queued after the addition, yet it falls on the original Subject
        // field, and the added one still reads "three".
        auto m = mime::make_message(twice.data(), twice.size());
        apply_header_transforms(transforms, *m);
        EXPECT_EQ(header_of(*m), row.want) << row.name;
    }
    // Without components (the structured form only).
    zx::RuleActionChangeHeader empty;
    // A structured change with no components sets the value to an empty text instead of removing
    // the field. The field keeps the spelling it has in the message, X-Tag, not the one in the
    // action.
    empty.set_name("x-tag");
    header_transforms_t transforms;
    queue_change_header(transforms, empty);
    auto m = mime::make_message(twice.data(), twice.size());
    apply_header_transforms(transforms, *m);
    EXPECT_EQ(header_of(*m), "Subject: one\r\nX-Tag: \r\nsubject: two\r\n");
}

TEST(HeaderMatch, TopLevelHeaderLines)
{
    // The expected value is the outcome before "not" is applied, while the match set already takes
    // "not" into account. For "header not match ('^subject: original')" no field matches, so the
    // value is false, but the set holds "*{}" because the negated condition is true. When the
    // pattern does match, the value is true and the set is empty.
    struct row_t {
        const char* fixture;
        std::string condition;
        bool want;
        std::string matches;
    } rows[] = {
        {"plain.eml", "header match ('^subject:.*for you: http')", true, "*{header=^subject:.*for you: http}"},
        {"plain.eml", "header match ('^FROM:')", true, "*{header=^FROM:}"},
        // Patterns are tried per field: From comes before To.
        {"plain.eml", "header match ('nomatch', '^to:', '^from:')", true, "*{header=^from:}"},
        {"nested_rfc822.eml", "header match ('^subject: original')", false, ""},
        {"nested_rfc822.eml", "header not match ('^subject: original')", false, "*{}"},
        {"nested_rfc822.eml", "header not match ('^subject: fwd')", true, ""},
        {"encoded_names.eml", "header match ('^from: andré')", true, "*{header=^from: andré}"},
        {"eight_bit_headers.eml", "header match ('^x-broken: bad \\x{FFFD}')", true,
         "*{header=^x-broken: bad \\x{FFFD}}"},
        {"plain.eml", "header match ()", false, ""},
        {"plain.eml", "header not match ()", false, "*{}"},
        {"plain.eml", "header match ('^return-path:', '(unbalanced')", true, "*{header=^return-path:}"},
    };
    for (const auto& row : rows) {
        auto m = load(row.fixture);
        match_set_t set;
        // Patterns are compiled only as they are reached. In the last row '^return-path:' hits
        // first, so the unbalanced pattern after it raises no error; on its own, in a later test,
        // it throws.
        const auto result = evaluate_header_match(condition(row.condition), *m, set);
        // This condition is decided at once, so the value can be read directly. The test of body
        // part headers further down covers the other form, where the value comes later through a
        // callback.
        EXPECT_TRUE(result.evaluated);
        EXPECT_EQ(result.value, row.want) << row.condition;
        EXPECT_EQ(describe(set), row.matches) << row.condition;
    }
}

TEST(HeaderMatch, EightBitFieldNamesAreSearchedNotFatal)
{
    // The field name holds two bytes that are not ASCII. Each is searched as one U+FFFD, so the
    // pattern needs two of them, and the field after it must still be found.
    const std::string text = "X-Gr\xfc\xdf: hello\r\nSubject: later field\r\n\r\nbody\r\n";
    auto m = mime::make_message(text.data(), text.size());
    match_set_t set;
    EXPECT_TRUE(evaluate_header_match(condition("header match ('^x-gr\\x{FFFD}\\x{FFFD}: hello')"), *m, set).value);
    EXPECT_TRUE(evaluate_header_match(condition("header match ('^subject: later')"), *m, set).value);
    boost::asio::io_context io;
    // The temporary condition is gone after this statement, so the evaluation has to hold on to
    // what it needs from it. The message and the match set are passed from outside and must stay
    // alive until the context has run.
    auto later =
        evaluate_body_part_header_match(io, condition("body_part_header match ('^subject: later')"), *m, set, 8);
    bool value = false;
    later.evaluation->start([&](const std::exception_ptr& e, bool v) {
        EXPECT_FALSE(e);
        value = v;
    });
    // The callback writes to a local variable, so the context is run to its end before that
    // variable is read.
    io.run();
    EXPECT_TRUE(value);
    // The replacement characters exist only in the searched text. Written out again, the message
    // must be the same byte for byte, or mail would be altered merely by being checked.
    std::string out;
    m->to_string(out);
    EXPECT_TRUE(out == text);
}

TEST(HeaderMatch, InvalidPatternIsLoggedAndThrown)
{
    // The capture is set up before the fixture is loaded, so a log line from loading would also
    // count against the single line expected below.
    log_capture_t log;
    auto m = load("plain.eml");
    match_set_t set;
    try {
        evaluate_header_match(condition("header match ('(unbalanced')"), *m, set);
        ADD_FAILURE() << "no error";
    } catch (const boost::system::system_error& e) {
        EXPECT_STREQ(e.what(), "header_match: Invalid argument [zx.Error:60]");
    }
    ASSERT_EQ(log.lines.size(), 1u);
    // Searching backwards from position 0 is a test for a prefix. The rest of the line is the
    // regex library's own explanation, which is left open because its wording may differ.
    EXPECT_EQ(log.lines[0].rfind("header_match condition: Cannot process regex '(unbalanced': ", 0), 0u)
        << log.lines[0];
    EXPECT_TRUE(set.empty());

    // No header fields: nothing is compiled.
    const std::string bare = "\r\nbody";
    auto empty = mime::make_message(bare.data(), bare.size());
    EXPECT_FALSE(evaluate_header_match(condition("header match ('(unbalanced')"), *empty, set).value);
}

TEST(BodyMatch, TextPartsOnly)
{
    // Each text part records the first pattern that hits it, so one condition can leave different
    // patterns in different parts. A message without subparts has the single key "1". With "not"
    // and no hit, every text part is listed with an empty match, as in "1.1{} 1.2{} ", while the
    // value, taken before the negation, is false.
    struct row_t {
        const char* fixture;
        std::string condition;
        bool want;
        std::string matches;
    } rows[] = {
        {"plain.eml", "body match ('hello dave')", true, "1{body=hello dave} "},
        // Quoted-printable undone, UTF-8 from the part's charset.
        {"alternative.eml", "body match ('€10 off', 'offers')", true, "1.1{body=offers} 1.2{body=€10 off} "},
        // ISO-8859-1 converted; the PDF and PNG are not text; no Content-Type counts as text.
        {"mixed_attachment.eml", "body match ('café', 'a,b', 'PDF')", true, "1.1{body=café} 1.5{body=a,b} "},
        {"alternative.eml", "body not match ('nowhere')", false, "1.1{} 1.2{} "},
        {"alternative.eml", "body match ()", false, ""},
    };
    for (const auto& row : rows) {
        auto m = load(row.fixture);
        match_set_t set;
        const auto result = evaluate_body_match(condition(row.condition), 8, *m, set);
        EXPECT_EQ(result.value, row.want) << row.fixture << " " << row.condition;
        EXPECT_EQ(describe(set), row.matches) << row.fixture << " " << row.condition;
    }
}

// The charsets mail names that no converter knows, and bytes that are no
// text in the one named: the words are searched all the same (what cannot
// be converted reads as U+FFFD), never the part skipped.
const char* const odd_charsets[] = {"x-unknown", "unknown-8bit", "x-user-defined", "default",
                                    "",          "utf-8",        "us-ascii",       "iso-8859-1"};

TEST(BodyMatch, EveryCharsetIsSearched)
{
    for (const std::string charset : odd_charsets) {
        log_capture_t log;
        // The bytes ff and fe are invalid in UTF-8, and c3 followed by a space is a sequence cut
        // short, while ISO-8859-1 can map all three. The word to be found stands between them, so
        // a converter that stops at the first bad byte would miss it.
        const std::string text = "Subject: x\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n"
                                 "Content-Type: text/plain; charset=\"" +
                                 charset +
                                 "\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n\xff\xfe zebra \xc3 words\r\n--B--\r\n";
        auto m = mime::make_message(text.data(), text.size());
        match_set_t set;
        const auto result = evaluate_body_match(condition("body match ('zebra')"), 8, *m, set);
        EXPECT_TRUE(result.value) << "charset '" << charset << "'";
        EXPECT_EQ(describe(set), "1.1{body=zebra} ") << "charset '" << charset << "'";
        // The message after the check is only evaluated when the check fails, so reading the first
        // line is valid: there is one then.
        EXPECT_TRUE(log.lines.empty()) << "charset '" << charset << "': " << log.lines.front();
    }
    // A part of the shared fixture names "unknown-charset-x".
    log_capture_t log;
    auto m = load("broken_mime.eml");
    match_set_t set;
    EXPECT_TRUE(evaluate_body_match(condition("body match ('first part')"), 8, *m, set).value);
    EXPECT_TRUE(log.lines.empty()) << log.lines.front();
}

TEST(BodyMatch, LimitAndInvalidPattern)
{
    auto m = load("alternative.eml");
    match_set_t set;
    // The fixture has more parts than a limit of 1 allows, and a limit of 0 also fails rather than
    // meaning no limit. Both run before the log capture starts, so what they may log does not
    // enter the count at the end.
    EXPECT_THROW(evaluate_body_match(condition("body match ('x')"), 1, *m, set), boost::system::system_error);
    EXPECT_THROW(evaluate_body_match(condition("body match ('x')"), 0, *m, set), boost::system::system_error);
    log_capture_t log;
    try {
        evaluate_body_match(condition("body match ('[')"), 8, *m, set);
        ADD_FAILURE() << "no error";
    } catch (const boost::system::system_error& e) {
        // Unlike the header condition, this one does not put its own name in front of the error
        // text.
        EXPECT_STREQ(e.what(), "Invalid argument [zx.Error:60]");
    }
    EXPECT_EQ(log.lines.size(), 1u);
}

// Compiled patterns outlive the evaluation: the least recently used goes
// first, a rejected or overlong pattern is never kept, and what comes out
// of the store matches as a fresh compile does.
TEST(PatternCache, KeepsTheRecentlyUsed)
{
    // Room for two patterns of at most 16 characters: small enough for a third pattern to force
    // one out, and for the 17-character pattern below to be one over.
    pattern_cache_t cache(2, 16);
    // The texts compared are built in a fixed order, a+ to d+, so callers must list the wanted
    // patterns alphabetically, not by how recently they were used.
    auto holds = [&](std::initializer_list<const char*> want) {
        std::string got, expected;
        for (const char* p : {"a+", "b+", "c+", "d+"})
            if (cache.holds(p))
                got += std::string(p) + " ";
        for (const char* p : want)
            expected += std::string(p) + " ";
        return got == expected ? ::testing::AssertionSuccess()
                               : ::testing::AssertionFailure() << "got " << got << ", want " << expected;
    };
    cache.get("a+");
    cache.get("b+");
    EXPECT_TRUE(holds({"a+", "b+"}));
    cache.get("a+");  // now b+ is the oldest
    cache.get("c+");
    EXPECT_TRUE(holds({"a+", "c+"}));
    cache.get("d+");
    EXPECT_TRUE(holds({"c+", "d+"}));
    EXPECT_EQ(cache.size(), 2u);

    // This request also makes c+ the most recently used. When a+ is compiled again two lines down,
    // d+ is therefore the one to go, which the next check shows.
    EXPECT_TRUE(search_pattern(cache.get("c+"), "xCCx"));  // kept, still case-insensitive
    EXPECT_FALSE(search_pattern(cache.get("c+"), "xdx"));
    EXPECT_TRUE(search_pattern(cache.get("a+"), "xAx"));  // dropped, compiled again
    EXPECT_TRUE(holds({"a+", "c+"}));

    // The second round shows that a failed compile leaves nothing behind that could be handed out
    // as a usable pattern: the same error must come again.
    for (int round = 0; round < 2; ++round)
        EXPECT_THROW(cache.get("("), boost::regex_error) << "round " << round;
    const std::string overlong(17, 'x');
    // A pattern over the length limit still works, it is just compiled for each use. It must not
    // push out a kept pattern either, hence the last check that a+ and c+ are both still there.
    EXPECT_TRUE(search_pattern(cache.get(overlong), overlong));
    EXPECT_FALSE(cache.holds("(") || cache.holds(overlong));
    EXPECT_TRUE(holds({"a+", "c+"}));
}

TEST(BodyMatch, RejectedPatternFailsEveryCheck)
{
    auto m = load("plain.eml");
    // The second round meets the same pattern after it was already rejected. It must throw and log
    // once more; otherwise later mails would pass a broken rule without any notice.
    for (int round = 0; round < 2; ++round) {
        log_capture_t log;
        match_set_t set;
        EXPECT_THROW(evaluate_body_match(condition("body match ('[')"), 8, *m, set), boost::system::system_error)
            << "round " << round;
        EXPECT_EQ(log.lines.size(), 1u) << "round " << round;
    }
}

TEST(BodyMatch, CatastrophicBacktrackingIsBounded)
{
    // The run of 30000 letters is followed by "!", so neither pattern can match, and there are
    // exponentially many ways to divide the run between the repeats. The engine would try them one
    // after another before giving up.
    const std::string text = "Content-Type: text/plain\r\n\r\n" + std::string(30000, 'a') + "!\r\n";
    auto m = mime::make_message(text.data(), text.size());
    // Each pattern alone: one of the regex engine's bounds, on its matching
    // steps or on its backtracking memory, cuts the search off and the
    // condition fails (a run without them would not end in any useful time),
    // whatever the machine's speed.
    const std::pair<const char*, const char*> rows[] = {
        {"(a+)+$", "complexity of matching the regular expression exceeded"},
        {"(a|aa)+b", "Ran out of stack space"},
    };
    for (const auto& [pattern, bound] : rows) {
        SCOPED_TRACE(pattern);
        match_set_t set;
        std::string error;
        // Both the regex library's errors and system errors derive from this type, so the test
        // depends on the message naming the bound and not on how the evaluation wraps it.
        try {
            evaluate_body_match(condition(std::string("body match ('") + pattern + "')"), 8, *m, set);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_NE(error.find(bound), std::string::npos) << error;
        EXPECT_TRUE(set.empty());
    }
}

TEST(AttachmentNameMatch, DispositionPartsOnly)
{
    // What is recorded is the pattern that hit, not the file name. A part that has a disposition
    // but no name is searched as an empty text, which is how '^$' finds 1.4. In the plain message
    // no part has a disposition, so even the negated condition lists nothing, while a negated body
    // condition lists every text part.
    struct row_t {
        const char* fixture;
        std::string condition;
        bool want;
        std::string matches;
    } rows[] = {
        // INLINE counts, a part without disposition does not.
        {"mixed_attachment.eml", "attachment_name match ('\\.png$', 'pdf', 'csv')", true,
         "1.2{attachment=pdf} 1.3{attachment=\\.png$} "},
        {"mixed_attachment.eml", "attachment_name match ('^$')", true, "1.4{attachment=^$} "},
        {"encoded_names.eml", "attachment_name match ('^€ price', '^über\\.zip$', 'long name\\.doc')", true,
         "1.2{attachment=^€ price} 1.3{attachment=long name\\.doc} 1.4{attachment=^über\\.zip$} "},
        {"plain.eml", "attachment_name not match ('x')", false, ""},
        // Raw 8-bit bytes are searched as U+FFFD; the parts after it are still looked at.
        {"raw_8bit_name.eml", "attachment_name match ('^Rechnung_.ber_.\\.exe$', 'after')", true,
         "1.2{attachment=^Rechnung_.ber_.\\.exe$} 1.3{attachment=after} "},
        {"mixed_attachment.eml", "attachment_name match ('^report.pdf$', 'invoice')", true,
         "1.2{attachment=^report.pdf$} "},
    };
    for (const auto& row : rows) {
        auto m = load(row.fixture);
        match_set_t set;
        // The part limit comes last here but second in the body condition.
        const auto result = evaluate_attachment_name_match(condition(row.condition), *m, set, 8);
        EXPECT_EQ(result.value, row.want) << row.fixture << " " << row.condition;
        EXPECT_EQ(describe(set), row.matches) << row.fixture << " " << row.condition;
    }
    auto m = load("mixed_attachment.eml");
    match_set_t set;
    try {
        evaluate_attachment_name_match(condition("attachment_name match ('(')"), *m, set, 8);
        ADD_FAILURE() << "no error";
    } catch (const cf_exception_t& e) {
        // This condition throws its own exception type and reports the pattern in the error
        // itself, where the header and body conditions throw a system error. Callers that handle
        // one do not necessarily handle the other.
        EXPECT_EQ(std::string(e.what()).rfind("Cannot process regex '(': ", 0), 0u) << e.what();
    }
}

struct completion_t {
    // Counted rather than flagged, so that a callback made twice is noticed as well as one that is
    // missing.
    int calls = 0;
    bool value = false;
    std::string error;
};

completion_t run_part_header(const char* fixture, const std::string& text, unsigned limit, match_set_t& set,
                             bool cancel = false)
{
    // The context is declared first and so destroyed last, after the message and the evaluation
    // that were given a reference to it.
    boost::asio::io_context io;
    auto m = load(fixture);
    completion_t c;
    auto result = evaluate_body_part_header_match(io, condition(text), *m, set, limit);
    EXPECT_FALSE(result.evaluated);
    result.evaluation->start([&](const std::exception_ptr& e, bool value) {
        // The error arrives as a pointer to an exception, and the only way to read its text is to
        // throw it again and catch it here. Letting it escape would carry it out through the
        // running context instead.
        ++c.calls;
        c.value = value;
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                c.error = x.what();
            }
        }
    });
    // The callback must wait for the context to run. This leaves the caller time to store the
    // evaluation or cancel it before a result can arrive, which the next step does.
    EXPECT_EQ(c.calls, 0) << "called from within start";
    if (cancel)
        result.evaluation->cancel();
    io.run();
    return c;
}

TEST(BodyPartHeaderMatch, EveryPartsHeader)
{
    // Key 1 is the message's own header, and the header of an attached message gets a key of its
    // own, as 1.2.1 does here. In the row with limit 1 the match in part 1 stays in the set
    // although the evaluation then fails with value false, so after an error the set can hold a
    // partial result.
    struct row_t {
        const char* fixture;
        std::string condition;
        unsigned limit;
        bool want;
        std::string matches;
        std::string error;
    } rows[] = {
        {"nested_rfc822.eml", "body_part_header match ('^SUBJECT: original$', '^content-type: text/html')", 8, true,
         "1.2.1{part_header=^SUBJECT: original$} 1.2.1.2{part_header=^content-type: text/html} ", ""},
        {"nested_rfc822.eml", "body_part_header match ('^subject: fwd')", 8, true, "1{part_header=^subject: fwd} ", ""},
        {"nested_rfc822.eml", "body_part_header match ('^subject:')", 1, false, "1{part_header=^subject:} ",
         "body_part_header match: Scan limit reached"},
        {"alternative.eml", "body_part_header match ('[')", 8, false, "", "body_part_header match: Invalid argument"},
        {"alternative.eml", "body_part_header not match ('^x-none')", 8, false, "1{} 1.1{} 1.2{} ", ""},
    };
    for (const auto& row : rows) {
        log_capture_t log;
        match_set_t set;
        const auto c = run_part_header(row.fixture, row.condition, row.limit, set);
        EXPECT_EQ(c.calls, 1) << row.condition;
        EXPECT_EQ(c.value, row.want) << row.condition;
        EXPECT_EQ(c.error, row.error) << row.condition;
        EXPECT_EQ(describe(set), row.matches) << row.condition;
        // A failed evaluation leaves exactly one log line and a successful one leaves none.
        EXPECT_EQ(log.lines.size(), row.error.empty() ? 0u : 1u) << row.condition;
    }
    match_set_t set;
    // Cancelled between start and run, the evaluation makes no callback at all, not even one with
    // an error. Whoever cancels must not wait for a completion.
    EXPECT_EQ(run_part_header("alternative.eml", "body_part_header match ('x')", 8, set, true).calls, 0);
}

TEST(SrcIp, ListsAndNetworks)
{
    // The recorded text is the client's address, not the list entry that it met. An IPv4 address
    // written in IPv6 form is not compared with IPv4 entries. The scope of a link-local address
    // counts when single addresses are compared, so fe80::1%2 differs from fe80::1, but it does
    // not matter for a network such as fe80::/10.
    struct row_t {
        std::string client;
        std::string condition;
        bool want;
        std::string matches;
    } rows[] = {
        {"192.0.2.77", "src_ip in (192.0.2.0/24)", true, "*{ip=192.0.2.77}"},
        {"192.0.2.77", "src_ip in (0.0.0.0/0)", true, "*{ip=192.0.2.77}"},
        {"192.0.2.77", "src_ip in (10.0.0.0/8, 192.0.2.76)", false, ""},
        {"192.0.2.77", "src_ip not in (10.0.0.0/8)", false, "*{ip=192.0.2.77}"},
        {"192.0.2.77", "src_ip in ()", false, ""},
        {"::ffff:192.0.2.1", "src_ip in (192.0.2.1, 192.0.2.0/24)", false, ""},
        {"2001:db8::1", "src_ip in (2001:db8::/32)", true, "*{ip=2001:db8::1}"},
        {"fe80::1%2", "src_ip in (fe80::1)", false, ""},
        {"fe80::1%2", "src_ip in (fe80::/10)", true, "*{ip=fe80::1%2}"},
    };
    for (const auto& row : rows) {
        match_set_t set;
        const auto result = evaluate_src_ip_in_list(condition(row.condition), parse_ip_address(row.client), set);
        EXPECT_EQ(result.value, row.want) << row.client << " " << row.condition;
        EXPECT_EQ(describe(set), row.matches) << row.client << " " << row.condition;
    }
    // Written host bits and masks past the length: only the structured form has them.
    zx::RuleCondition c;
    auto* n = c.mutable_src_ip_in_list()->mutable_net_list()->add_network();
    n->set_address("192.0.2.77");
    n->set_mask(24);
    // The call is made for its effect alone: it marks the address list as present while leaving it
    // empty.
    c.mutable_src_ip_in_list()->mutable_addr_list();
    match_set_t set;
    EXPECT_TRUE(evaluate_src_ip_in_list(c, parse_ip_address("192.0.2.5"), set).value);
    n->set_mask(40);
    EXPECT_FALSE(evaluate_src_ip_in_list(c, parse_ip_address("192.0.2.5"), set).value);
    EXPECT_TRUE(evaluate_src_ip_in_list(c, parse_ip_address("192.0.2.77"), set).value);
    c.mutable_src_ip_in_list()->mutable_addr_list()->add_ip()->set_address("192.0.2.9");
    c.mutable_src_ip_in_list()->mutable_addr_list()->add_ip()->set_address("not-an-address");
    // An entry after the first match is never parsed.
    EXPECT_TRUE(evaluate_src_ip_in_list(c, parse_ip_address("192.0.2.9"), set).value);
    try {
        evaluate_src_ip_in_list(c, parse_ip_address("10.1.1.1"), set);
        ADD_FAILURE() << "no error";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Cannot parse IP address not-an-address", 0), 0u) << e.what();
    }
}

TEST(SrcIp, LookedUpTexts)
{
    // The mask is read as an unsigned 32-bit number with an optional sign: 4294967296 - 4294967272
    // = 24, so the negative one is accepted. A mask without digits is an error that quotes the
    // whole entry. An entry without a slash is a single address, as in the third row, where the
    // network does not fit and the address does.
    struct row_t {
        std::vector<std::string> texts;
        bool want;
        std::string error;
    } rows[] = {
        {{}, false, ""},
        {{"192.0.2.0/24"}, true, ""},
        {{"10.0.0.0/+8", "192.0.2.5"}, true, ""},
        {{"192.0.2.0/-4294967272"}, true, ""},  // wraps to 24
        {{"192.0.2.0/x"}, false, "IP network 192.0.2.0/x: Invalid argument [zx.Error:60]"},
        {{"192.0.2.0/"}, false, "IP network 192.0.2.0/: Invalid argument [zx.Error:60]"},
    };
    for (const auto& row : rows) {
        match_set_t set;
        std::string error;
        bool value = false;
        try {
            value = match_src_ip_lookup(row.texts, parse_ip_address("192.0.2.5"), set).value;
        } catch (const boost::system::system_error& e) {
            error = e.what();
        }
        EXPECT_EQ(value, row.want) << row.texts.size();
        EXPECT_EQ(error, row.error);
        // When the lookup throws, the value keeps its initial false, so this also checks that
        // nothing was recorded before the error.
        EXPECT_EQ(describe(set), value ? "*{ip=192.0.2.5}" : "");
    }
}

TEST(Envelope, Patterns)
{
    const std::vector<std::string> rcpts = {"r1@one.example", "r2@two.example", "r3@one.example"};
    // "All" means that every recipient must be hit by some pattern: 'one' covers r1 and r3, 'two'
    // covers r2, and either alone is not enough. Its patterns stay recorded even under "not" when
    // the value is true, unlike the other conditions. An empty pattern hits any sender. In the
    // last row r1 is found before the broken second pattern is compiled.
    struct row_t {
        std::string condition;
        bool want;
        std::string matches;
    } rows[] = {
        {"smtp_mail_from match ('alice')", true, "*{from=alice}"},
        {"smtp_mail_from match ('^ALICE@example\\.org$')", true, "*{from=^ALICE@example\\.org$}"},
        {"smtp_mail_from match ('^example')", false, ""},
        {"smtp_mail_from not match ()", false, "*{}"},
        {"smtp_mail_from match ('')", true, "*{from=}"},
        {"smtp_rcpt_to match ('nomatch', 'two')", true, "*{rcpt=two}"},
        {"smtp_rcpt_to not match ('zzz')", false, "*{}"},
        {"smtp_rcpt_to all match ('one', 'two')", true, "*{all=one,two,}"},
        {"smtp_rcpt_to not all match ('one', 'two')", true, "*{all=one,two,}"},
        {"smtp_rcpt_to all match ('one')", false, ""},
        {"smtp_rcpt_to not all match ('one')", false, "*{}"},
        {"smtp_rcpt_to match ('r1', '(')", true, "*{rcpt=r1}"},
    };
    for (const auto& row : rows) {
        match_set_t set;
        const auto c = condition(row.condition);
        condition_result_t result;
        // The kind of condition set in the parsed message chooses the evaluator, so one table can
        // serve all three.
        if (c.has_smtp_mail_from_match())
            result = evaluate_smtp_mail_from_match(c, "Alice@Example.org", set);
        else if (c.has_smtp_rcpt_to_match())
            result = evaluate_smtp_rcpt_to_match(c, rcpts, set);
        else
            result = evaluate_smtp_rcpt_to_all_match(c, rcpts, set);
        EXPECT_EQ(result.value, row.want) << row.condition;
        EXPECT_EQ(describe(set), row.matches) << row.condition;
    }
    match_set_t set;
    // With no recipients there is none that fails, so "all" holds, with an empty set of patterns
    // that prints as "all=".
    EXPECT_TRUE(evaluate_smtp_rcpt_to_all_match(condition("smtp_rcpt_to all match ('x')"), {}, set).value);
    EXPECT_EQ(describe(set), "*{all=}");
    // The first pattern does not hit, so the broken one is reached. The regex library's error
    // comes out as it is, without being turned into a system error.
    EXPECT_THROW(evaluate_smtp_mail_from_match(condition("smtp_mail_from match ('zz', '(')"), "a", set),
                 boost::regex_error);
}

std::string categories(const std::string& text)
{
    zx::UrlCategoryList list;
    const int n = find_url_categories(text, &list);
    std::string out;
    for (int v : list.item())
        out += std::to_string(v) + " ";
    // The list starts empty here, so the returned count must equal its size. The numbers are
    // printed in the order found, with repeats kept.
    EXPECT_EQ(n, list.item_size());
    return out;
}

std::string threats(const std::string& text)
{
    zx::VirusTypeList list;
    const int n = find_threat_categories(text, &list);
    std::string out;
    for (int v : list.item())
        out += std::to_string(v) + " ";
    EXPECT_EQ(n, list.item_size());
    return out;
}

TEST(NameMatchers, Categories)
{
    // Names are found anywhere in the text, inside longer words too, and may share letters:
    // GAMBLINGAMBLING has 15 letters and holds the 8-letter name twice, the middle G serving both.
    // Whether the underscore may be left out depends on the name: FREEEMAIL is found, BLACKLIST is
    // not. The row with a zero byte gives its length, 11, because the text would otherwise end at
    // that byte.
    const std::pair<std::string, std::string> rows[] = {
        {"free_email", "11 "},
        {"FREEEMAIL", "11 "},
        {"FREE__EMAIL", ""},
        {"FREE EMAIL", ""},
        {"BLACK_LIST", "20 "},
        {"BLACKLIST", ""},
        {"black_list", "20 "},
        {"category=drugs;", "7 "},
        {"x_free_email_y", "11 "},
        {"DRUGS,WEAPONS", "7 5 "},
        {"DRUGSDRUGS", "7 7 "},
        {"GAMBLINGAMBLING", "6 6 "},
        {"CHATSOCIALNETWORKS", "9 12 "},
        {"TERRORISMS", "10 "},
        {"DRUG", ""},
        {"WEAPON", ""},
        {"Online games, ANONYMIZERS, JOBS", ""},
        {"Adult content", ""},
        {"Violence", "4 "},
        {"", ""},
        {"DR-UGS", ""},
        {"DR\xC3\x9CGS", ""},
        {"AdultContent NotRecommended owners_notice", "3 2 13 "},
        {std::string("DRUGS\0DRUGS", 11), "7 7 "},
    };
    for (const auto& [text, want] : rows)
        EXPECT_EQ(categories(text), want) << text;
    zx::UrlCategoryList list;
    // New finds are appended to what the list already holds, and the returned count covers only
    // the new ones: 1 returned, 2 in the list.
    list.add_item(zx::LX_JOBS);
    EXPECT_EQ(find_url_categories("chats", &list), 1);
    EXPECT_EQ(list.item_size(), 2);
}

TEST(NameMatchers, Threats)
{
    // A name inside another is reported as well, in order of where each ends. UNKNOWN_VIRUS also
    // contains KNOWN_VIRUS; both end together, so the shorter comes first and the result is "1 3
    // ". With MODIFICATION after it, the longer name ends later and 2 is added last.
    const std::pair<std::string, std::string> rows[] = {
        {"SE_KNOWN_VIRUS", "1 "},
        {"known_virus", "1 "},
        {"KNOWNVIRUS", "1 "},
        {"KNOWN__VIRUS", ""},
        {"KNOWN VIRUS", ""},
        {"Known-virus", ""},
        {"UNKNOWN_VIRUS", "1 3 "},
        {"unknownvirus", "1 3 "},
        {"UNKNOWN__VIRUS", ""},
        {"KNOWN_VIRUS_MODIFICATION", "1 2 "},
        {"UNKNOWNVIRUSMODIFICATION", "1 3 2 "},
        {"DIALERISKWARE", "5 7 "},
        {"JOKER", "6 "},
        {"HACKTOOLS", "8 "},
        {"ADWAR", ""},
        {"KNOWNVIRU", ""},
        {"se_known_virus,SE_ADWARE", "1 4 "},
        {"adwareadware", "4 4 "},
        {"Adware", "4 "},
        {"Joke program", "6 "},
        {"Virus modification", ""},
        {"AD-WARE", ""},
        {"", ""},
    };
    for (const auto& [text, want] : rows)
        EXPECT_EQ(threats(text), want) << text;
}

// Sorts the words, drops repeats and numbers each in that order.
std::vector<keyword_form_t> distinct_forms(std::vector<std::string>& words)
{
    // This works on the caller's own list, so afterwards a word's index there is also the value
    // the automaton reports for it. The words must not be reordered later. Sorting has to come
    // first because only adjacent repeats are dropped.
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    std::vector<keyword_form_t> forms;
    for (std::size_t i = 0; i < words.size(); ++i)
        forms.push_back({words[i], static_cast<int>(i)});
    return forms;
}

TEST(NameMatchers, LargeKeywordListAgreesWithNaiveSearch)
{
    // The run-time automaton over many keywords finds what a naive search finds.
    std::vector<std::string> words;
    // A fixed seed makes every run use the same words and text, so a failure can be repeated. The
    // arithmetic wraps at 32 bits, which is well defined for unsigned numbers.
    std::uint32_t seed = 7;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    for (int i = 0; i < 300; ++i) {
        std::string w;
        // The upper half of each number is used because the low bits of such a generator repeat
        // after a short cycle. The words get 2 to 6 letters from a to d, short enough to occur
        // often in a text of 5000.
        const int length = 2 + static_cast<int>(next() >> 16) % 5;
        for (int k = 0; k < length; ++k)
            w += static_cast<char>('a' + (next() >> 16) % 4);
        words.push_back(w);
    }
    const keyword_automaton_t automaton(distinct_forms(words));
    std::string text;
    for (int i = 0; i < 5000; ++i)
        text += static_cast<char>('a' + (next() >> 16) % 5);  // 'e' ends partial matches? no: it is a letter
    text[100] = ' ';
    std::size_t got = 0;
    automaton.scan(text, [&](int) { ++got; });
    std::size_t want = 0;
    // The search resumes one position after each hit, not behind it, so overlapping occurrences
    // count: "aa" is found twice in "aaa". The word list has lost its repeats by now, so no
    // occurrence is counted twice.
    for (const auto& w : words)
        for (auto at = text.find(w); at != std::string::npos; at = text.find(w, at + 1))
            ++want;
    EXPECT_EQ(got, want);
}

TEST(NameMatchers, FilteredScanReportsWhatTheAutomatonReportsInOrder)
{
    // Keywords of four letters or more take the prefiltered path on long
    // texts; every occurrence must still come, ordered by where it ends and,
    // at the same end, shorter first, whatever the letter case.
    std::uint32_t seed = 11;
    auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    std::vector<std::string> words;
    for (int i = 0; i < 200; ++i) {
        std::string w;
        // The lengths run from 4 to 15, so no word is too short for the prefiltered path. Every
        // seventh word has an underscore as its third character, to cover keywords that are not
        // letters only.
        const int length = 4 + static_cast<int>(next() % 12);
        for (int k = 0; k < length; ++k)
            w += static_cast<char>(k == 2 && i % 7 == 0 ? '_' : 'a' + next() % 26);
        words.push_back(w);
    }
    // Nested and overlapping forms: a keyword inside a longer one, and one
    // whose end begins another.
    words.push_back("gamblingambling");
    words.push_back("gambling");
    words.push_back("ambling");
    words.push_back("blin");
    // Building the forms reorders the words, so this must happen before the loop below uses their
    // indexes as expected values.
    const keyword_automaton_t automaton(distinct_forms(words));
    for (const std::size_t size : {300u, 5000u, 70000u}) {
        std::string text;
        while (text.size() < size) {
            // About one step in twenty inserts a whole keyword with letters randomly raised, and a
            // few insert a space, a hyphen or a digit. Random letters alone would hardly ever form
            // a keyword of this length. The text may end somewhat longer than the size asked for.
            const auto r = next() % 60;
            if (r < 3) {
                std::string w = words[next() % words.size()];
                for (auto& c : w)
                    if (next() % 2)
                        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                text += w;
            } else {
                text += r == 3 ? ' ' : r == 4 ? '-' : r == 5 ? '7' : static_cast<char>('a' + next() % 26);
            }
        }
        std::string lower = text;
        for (auto& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::vector<std::pair<std::size_t, std::size_t>> want;  // (end, length) with the value
        std::vector<int> want_values;
        // The reference goes through every end position and tests each word against the text just
        // before it. The length test comes first because the start position is unsigned and would
        // wrap for a word longer than the text so far.
        for (std::size_t end = 0; end < lower.size(); ++end) {
            std::vector<std::pair<std::size_t, int>> here;
            for (std::size_t i = 0; i < words.size(); ++i) {
                const auto& w = words[i];
                if (w.size() <= end + 1 && lower.compare(end + 1 - w.size(), w.size(), w) == 0)
                    here.push_back({w.size(), static_cast<int>(i)});
            }
            // Pairs sort by length first, giving the shorter-first order. Two different words of
            // equal length can't end at the same place, so the index never decides.
            std::sort(here.begin(), here.end());
            for (const auto& h : here)
                want_values.push_back(h.second);
        }
        std::vector<int> got;
        automaton.scan(text, [&](int v) { got.push_back(v); });
        // Whole sequences are compared, so a wrong order fails as surely as a missing or extra
        // find.
        EXPECT_EQ(got, want_values) << "text of " << size << " bytes";
        // Without this, a text that happened to hold no keyword would let the comparison pass on
        // two empty lists.
        EXPECT_FALSE(want_values.empty());
    }
}

}  // namespace
