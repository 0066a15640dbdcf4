// SPF record grammar, macro expansion, terms and the checker's rules, with
// DNS answered from an in-memory zone.
#include "auth/spf/checker.hpp"
#include "auth/spf/explanation.hpp"
#include "auth/spf/helpers.hpp"
#include "auth/spf/record_parser.hpp"
#include "foundation/zx/log.hpp"
#include "tests/auth/memory_zone.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace ks::spf {
namespace {

namespace ip = boost::asio::ip;
using test::memory_zone_t;

// Delegates that only exist so that terms can be built.
struct inert_t : directive_t::delegate_t,
                 explain_t::delegate_t,
                 macro_string_t::delegate_t,
                 macro_string_t::expander_t,
                 include_t::domain_checker_t,
                 dns_resolver_t {
    void on_directive_result(char, directive_t::result_t) override {}
    void on_explanation(std::string) override {}
    // Counts completions, so a test can tell whether the expansion finished before
    // wait_for_expansion returned.
    void on_expanded() override { ++expanded; }
    // The letter is looked up exactly as given, so 'd' and 'D' need entries of their own. A letter
    // without an entry expands to nothing, and asking count first keeps operator[] from adding
    // one.
    std::string expand(char letter) override { return values.count(letter) ? values[letter] : ""; }
    void check_domain() override {}
    // The resolvers drop their callbacks without calling them. A term that started a look-up here
    // would wait forever, so this type serves parsing and macro expansion, not a whole check.
    void resolve_a(const std::string&, a_callback_t) override {}
    void resolve_aaaa(const std::string&, aaaa_callback_t) override {}
    void resolve_mx(const std::string&, names_callback_t) override {}
    void resolve_ptr(const std::string&, names_callback_t) override {}
    void resolve_txt(const std::string&, names_callback_t) override {}
    int expanded = 0;
    std::map<char, std::string> values;
};

// Writes the parsed parts in one line that a table can hold: parts joined by '|', literals in
// quotes, macros as letter, digits, 'r' and delimiters. "%{i} is" gives "%{i.}|' is'". The quotes
// show where one literal ends and the next begins, as in 'a'|'%'|'b' for "a%%b".
std::string describe_parts(const macro_string_t& ms)
{
    std::string out;
    for (const auto& p : ms.parts()) {
        if (!out.empty())
            out += "|";
        if (auto* s = std::get_if<std::string>(&p)) {
            out += "'" + *s + "'";
            continue;
        }
        // A p macro is an alternative of its own in the variant, and std::get wants the exact
        // alternative, so the base type cannot be asked for directly. The cast brings both arms to
        // the same const reference and m binds without a copy. The leading "P" in the output keeps
        // the two kinds apart.
        const bool is_p = std::holds_alternative<macro_string_t::p_macro_t>(p);
        const auto& m = is_p ? static_cast<const macro_string_t::macro_t&>(std::get<macro_string_t::p_macro_t>(p))
                             : std::get<macro_string_t::macro_t>(p);
        out += std::string(is_p ? "P" : "") + "%{" + m.letter;
        // Digits are optional, and their absence has to show: "%{d.}" keeps all labels, while
        // "%{d2.}" keeps two.
        if (m.digits)
            out += std::to_string(*m.digits);
        if (m.reverse)
            out += "r";
        // Delimiters come out in the order of their container and not of the record:
        // "%{d2r.-+,/_=}" is printed as "%{d2r+,-./=_}". Rows have to be written in that order.
        for (char d : m.delimiters)
            out += d;
        out += "}";
    }
    return out;
}

// Puts the directives in record order, then redirect, then exp, wherever the modifiers stood:
// "v=spf1 exp=e.x -all" reads "-all exp='e.x'". Both prefix lengths of a and mx are printed even
// when the record gives none, so the defaults 32 and 128 are tested too.
std::string describe(const record_t& r)
{
    std::ostringstream out;
    for (const auto& d : r.directives) {
        out << d->qualifier();
        // The concrete type is found by trying each cast in turn. A directive type that is missing
        // from this chain would print its qualifier alone, so a new mechanism needs a branch here.
        if (dynamic_cast<all_t*>(d.get()))
            out << "all";
        else if (auto* a = dynamic_cast<a_t*>(d.get()))
            out << "a:" << describe_parts(*a) << "/" << a->prefix4() << "/" << a->prefix6();
        else if (auto* m = dynamic_cast<mx_t*>(d.get()))
            out << "mx:" << describe_parts(*m) << "/" << m->prefix4() << "/" << m->prefix6();
        else if (auto* p = dynamic_cast<ptr_t*>(d.get()))
            out << "ptr:" << describe_parts(*p);
        else if (auto* i = dynamic_cast<include_t*>(d.get()))
            out << "include:" << describe_parts(*i);
        else if (auto* e = dynamic_cast<exists_t*>(d.get()))
            out << "exists:" << describe_parts(*e);
        else if (auto* n4 = dynamic_cast<ip4_t*>(d.get()))
            out << "ip4:" << n4->network().to_string() << "/" << n4->prefix();
        else if (auto* n6 = dynamic_cast<ip6_t*>(d.get()))
            out << "ip6:" << n6->network().to_string() << "/" << n6->prefix();
        out << " ";
    }
    if (r.redirect)
        out << "redirect=" << describe_parts(*r.redirect) << " ";
    if (r.explanation)
        out << "exp=" << describe_parts(*r.explanation) << " ";
    std::string s = out.str();
    // Each item above leaves a space behind it, and the last one is cut. A record of the version
    // alone prints nothing, and pop_back on an empty string is undefined.
    if (!s.empty())
        s.pop_back();
    return s;
}

// Returns either the description or "error: " with the exception's text, so accepted and refused
// records fit the same column of a table. Exceptions not derived from std::runtime_error pass
// through and fail the test.
std::string parse(const std::string& text)
{
    // Declared outside the try block so that it outlives the record, whose terms are built on it
    // as their delegate.
    inert_t t;
    try {
        return describe(parse_record(t, t, t, t, t, "example.test", ip::make_address("192.0.2.1"), text));
    } catch (const std::runtime_error& e) {
        return std::string("error: ") + e.what();
    }
}

// Syntax errors share this one message. A repeated redirect or exp has its own text, which its row
// spells out.
const std::string bad = "error: Cannot parse txt record";

// Checks what the parser accepts and also what it normalises. A bare "a" gets the domain macro
// without delimiters, printed "%{d}", while a written "a:%{d}" gets the default delimiter and
// prints "%{d.}". A prefix length is read from the end of the term only, so "a:foo.com/24/foo.com"
// keeps both slashes in its domain.
TEST(spf_record_parser, grammar)
{
    struct row_t {
        const char* name;
        std::string record;
        std::string want;
    };
    // The row with a NUL gives its length, 14, because a plain literal would end at "v=spf1 a",
    // which is valid. The last rows fix how terms interact: the first all ends the list of
    // directives and drops redirect, yet an exp on either side of it stays. Without all, redirect
    // drops exp. An unknown modifier is checked for syntax and then left out of the record.
    const std::vector<row_t> rows{
        {"version alone", "v=spf1", ""},
        {"version any case", "V=SPF1", ""},
        {"trailing spaces", "v=spf1   ", ""},
        {"glued version", "v=spf1x", bad},
        {"other version", "v=spf2 a", bad},
        {"leading space", " v=spf1", bad},
        {"tab after version", "v=spf1\t-all", bad},
        {"spaces around all", "v=spf1  -all   ", "-all"},
        {"two qualifiers", "v=spf1 ??all", bad},
        {"qualifier pair", "v=spf1 +-a", bad},
        {"nul inside", std::string("v=spf1 a\0 -all", 14), bad},
        {"bare a", "v=spf1 a", "+a:%{d}/32/128"},
        {"a cidr4", "v=spf1 a/24", "+a:%{d}/24/128"},
        {"mx cidr6", "v=spf1 mx//64", "+mx:%{d}/32/64"},
        {"dual cidr", "v=spf1 a/30//100", "+a:%{d}/30/100"},
        {"cidr4 too long", "v=spf1 a/33", bad},
        {"cidr leading zero", "v=spf1 a/01", bad},
        {"cidr6 too long", "v=spf1 a//129", bad},
        {"trailing slash", "v=spf1 a/24/", bad},
        {"ptr cidr", "v=spf1 ptr/24", bad},
        {"domain then cidr", "v=spf1 a:foo.com/24", "+a:'foo.com'/24/128"},
        {"slash inside domain", "v=spf1 a:foo/24.com", "+a:'foo/24.com'/32/128"},
        {"slash digits inside domain", "v=spf1 a:foo.com/24/foo.com", "+a:'foo.com/24/foo.com'/32/128"},
        {"no top label", "v=spf1 a:foo", bad},
        {"digit top label", "v=spf1 a:foo.123", bad},
        {"digit-led top label", "v=spf1 a:foo.1com", "+a:'foo.1com'/32/128"},
        {"hyphen top label", "v=spf1 a:foo.1-a", "+a:'foo.1-a'/32/128"},
        {"dot only before label", "v=spf1 a:.com", "+a:'.com'/32/128"},
        {"one trailing dot", "v=spf1 a:foo.com.", "+a:'foo.com.'/32/128"},
        {"two trailing dots", "v=spf1 a:foo.com..", bad},
        {"macro only", "v=spf1 a:%{d}", "+a:%{d.}/32/128"},
        {"macro then letters", "v=spf1 a:%{d}f", bad},
        {"macro number 128", "v=spf1 exists:%{d128}", bad},
        {"macro number 0", "v=spf1 exists:%{d0}", bad},
        {"macro number 01", "v=spf1 exists:%{d01}", bad},
        {"macro letter x", "v=spf1 exists:%{x}", bad},
        {"delimiter before r", "v=spf1 exists:%{d.r}", bad},
        {"macro number 127", "v=spf1 exists:%{d127}", "+exists:%{d127.}"},
        {"transformer R", "v=spf1 exists:%{dR}", "+exists:%{dr.}"},
        {"all delimiters", "v=spf1 exists:%{d2r.-+,/_=}", "+exists:%{d2r+,-./=_}"},
        {"escapes", "v=spf1 include:a%%b%_c%-d.com", "+include:'a'|'%'|'b'|' '|'c'|'%20'|'d.com'"},
        {"lone percent", "v=spf1 include:a%b.com", bad},
        {"upper P macro", "v=spf1 exists:%{P}.x.com", "+exists:P%{P.}|'.x.com'"},
        {"ip4 default prefix", "v=spf1 ip4:1.2.3.4", "+ip4:1.2.3.4/32"},
        {"ip4 prefix", "v=spf1 -ip4:10.0.0.0/8", "-ip4:10.0.0.0/8"},
        {"ip4 prefix too long", "v=spf1 ip4:1.2.3.4/33", bad},
        {"ip4 leading zero", "v=spf1 ip4:01.2.3.4", bad},
        {"ip4 octet 256", "v=spf1 ip4:256.1.1.1", bad},
        {"ip4 dual cidr", "v=spf1 ip4:1.2.3.4//64", bad},
        {"ip6 compressed", "v=spf1 ip6:1::2", "+ip6:1::2/128"},
        {"ip6 mapped", "v=spf1 ip6:::ffff:1.2.3.4", "+ip6:::ffff:1.2.3.4/128"},
        {"ip6 group then ip4", "v=spf1 ip6:1::1.2.3.4", bad},
        {"ip6 five digits", "v=spf1 ip6:12345::", bad},
        {"ip6 two gaps", "v=spf1 ip6:1::2::3", bad},
        {"ip6 one group", "v=spf1 ip6:1", "+ip6:::/128"},
        {"ip6 nine groups", "v=spf1 ip6:1:2:3:4:5:6:7:8::", "+ip6:::/128"},
        {"ip6 prefix", "v=spf1 ip6:2001:db8::/32", "+ip6:2001:db8::/32"},
        {"ip6 prefix too long", "v=spf1 ip6:::1/129", bad},
        {"empty modifier", "v=spf1 foo=", ""},
        {"modifier with c macro", "v=spf1 foo=%{c}", ""},
        {"modifier name chars", "v=spf1 f_o-o.1=x", ""},
        {"modifier with x macro", "v=spf1 foo=%{x}", bad},
        {"modifier digit start", "v=spf1 9foo=bar", bad},
        {"modifier underscore start", "v=spf1 _foo=x", bad},
        {"exp needs domain", "v=spf1 exp=foo", bad},
        {"qualified modifier", "v=spf1 -foo=bar", bad},
        {"mechanism prefixes a modifier", "v=spf1 all=x a-b=c includes=y", ""},
        {"unknown mechanism", "v=spf1 foo", bad},
        {"all with argument", "v=spf1 all:x", bad},
        {"include needs domain", "v=spf1 include", bad},
        {"two redirects", "v=spf1 redirect=a.b exp=c.d redirect=e.f",
         "error: Redirect modifier cannot appear in a record more than once"},
        {"two exps", "v=spf1 exp=a.b exp=c.d", "error: Exp modifier cannot appear in a record more than once"},
        {"redirect drops exp", "v=spf1 a redirect=r.x exp=e.x", "+a:%{d}/32/128 redirect='r.x'"},
        {"all drops redirect and later terms", "v=spf1 a -all mx redirect=r.x exp=e.x",
         "+a:%{d}/32/128 -all exp='e.x'"},
        {"first all wins", "v=spf1 ?all all mx", "?all"},
        {"exp before all kept", "v=spf1 exp=e.x -all", "-all exp='e.x'"},
    };
    for (const auto& row : rows) {
        const std::string got = parse(row.record);
        EXPECT_EQ(got, row.want) << row.name << ": got " << got << ", want " << row.want;
    }
}

// Explanation text has looser rules than a domain spec: it needs no top label, takes spaces as
// literals and may be empty. Its macros keep the same limits, digits from 1 to 127. Tabs, bytes
// above ASCII, a lone '%' and an unclosed macro are refused.
TEST(spf_explanation_parser, grammar)
{
    struct row_t {
        const char* name;
        std::string text;
        std::string want;
    };
    const std::string err = "error: Explanation string has a syntax error";
    const std::vector<row_t> rows{
        {"macros and literal", "%{i} is not authorized to send mail for %{d}",
         "%{i.}|' is not authorized to send mail for '|%{d.}"},
        {"reverse with delimiter", "%{d2r.}", "%{d2r.}"},
        {"number 0", "%{d0}", err},
        {"number 128", "%{d128}", err},
        {"letter x", "%{x}", err},
        {"number 127", "%{d127}", "%{d127.}"},
        {"upper letter", "%{D}", "%{D.}"},
        {"escapes", "a%%b%_c%-", "'a'|'%'|'b'|' '|'c'|'%20'"},
        {"percent at end", "abc%", err},
        {"tab", "a\tb", err},
        {"spaces literal", "a  b", "'a  b'"},
        {"p and P", "%{p}%{P}", "P%{p.}|P%{P.}"},
        {"c r t allowed", "%{c}%{r}%{t}", "%{c.}|%{r.}|%{t.}"},
        {"open macro", "%{d", err},
        {"eight bit", "caf\xc3\xa9", err},
        {"empty", "", ""},
    };
    inert_t t;
    for (const auto& row : rows) {
        // Set in one of two ways, by the parts or by the caught error, and compared once after the
        // try block. Only the syntax error type is caught, so an exception of another kind fails
        // the test.
        std::string got;
        try {
            got = describe_parts(parse_explanation(&t, t, "example.test", ip::make_address("192.0.2.1"), row.text));
        } catch (const explain_str_syntax_error_t& e) {
            got = std::string("error: ") + e.what();
        }
        EXPECT_EQ(got, row.want) << row.name << ": got " << got << ", want " << row.want;
    }
}

TEST(spf_helpers, reverse_name_and_subdomain)
{
    // The reversed name ends in the root dot, which callers have to allow for when they compare it
    // with names written without one.
    EXPECT_EQ(reverse_name(ip::make_address("192.0.2.1")), "1.2.0.192.in-addr.arpa.");
    // An IPv6 address is written as 32 nibbles, the lowest first: the final 1, then 23 zeros, then
    // 2001:0db8 backwards as 8.b.d.0.1.0.0.2.
    EXPECT_EQ(reverse_name(ip::make_address("2001:db8::1")),
              "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa.");
    struct row_t {
        std::string a, b;
        bool want;
    };
    // A subdomain is strictly below its parent: equal names do not count, case is ignored, and the
    // match has to start at a dot, so "badexample.test" is not under "example.test". An empty
    // parent has no subdomains here.
    const std::vector<row_t> rows{{"MAIL.Example.TEST", "example.test", true},
                                  {"example.test", "example.test", false},
                                  {"badexample.test", "example.test", false},
                                  {"a.b", "", false},
                                  {"", "", false}};
    for (const auto& r : rows)
        EXPECT_EQ(is_subdomain(r.a, r.b), r.want) << r.a << " under " << r.b;
    EXPECT_EQ(std::string(exp_only_macro_error_t('c').what()), "Macro letter 'c' is allowed only on \"exp\" text");
    // Text that is no address gives the all-zero address and no exception. This is why the parser
    // row for "ip6:1", which passes the grammar, expects "::" with prefix 128.
    EXPECT_EQ(make_address_v4("1.2.3").to_string(), "0.0.0.0");
    EXPECT_EQ(make_address_v6("1:2").to_string(), "::");
}

// Follows the steps of a macro's transformers: split at the delimiters, reverse, keep the
// rightmost parts, join with dots, and escape if the letter is upper case.
TEST(spf_macro_string, transformers_and_escaping)
{
    using M = macro_string_t::macro_t;
    struct row_t {
        const char* name;
        M macro;
        std::string value;
        std::string want;
    };
    // The order of the steps shows in "one reversed": a.b.c.d becomes d.c.b.a, and its rightmost
    // part is "a"; counting first would give "d". Parts are joined with '.' whatever split them,
    // so "x-y" cut at '-' becomes "x.y". With no delimiters the value is a single part, which
    // reversing and counting leave whole. Empty parts survive, as in "a..b".
    const std::vector<row_t> rows{
        {"two right labels", M('d', false, 2, {'.'}), "a.b.c.d", "c.d"},
        {"reversed", M('d', true, std::nullopt, {'.'}), "a.b.c.d", "d.c.b.a"},
        {"one reversed", M('d', true, 1, {'.'}), "a.b.c.d", "a"},
        {"other delimiter rejoined with dots", M('l', false, std::nullopt, {'-'}), "x-y", "x.y"},
        {"more digits than labels", M('d', false, 5, {'.'}), "a.b.c", "a.b.c"},
        {"upper case escapes", M('L', false, std::nullopt, {'.'}), "a b~c", "a%20b~c"},
        {"unreserved kept", M('S', false, std::nullopt, {'.'}), "A-z.0_9~", "A-z.0_9~"},
        {"empty middle part", M('d', false, std::nullopt, {'.'}), "a..b", "a..b"},
        {"no delimiters: one part", M('d', true, 1, {}), "a.b.c", "a.b.c"},
        {"empty value", M('d', true, 1, {'.'}), "", ""},
        {"eight-bit escaped", M('S', false, std::nullopt, {'.'}), "\xe9@x", "%E9%40x"},
    };
    for (const auto& r : rows) {
        const std::string got = transform_macro(r.macro, r.value);
        EXPECT_EQ(got, r.want) << r.name << ": got " << got << ", want " << r.want;
    }
}

// Covers three things in turn: when on_expanded runs, where the letter c is allowed, and how a
// domain that is too long is cut.
TEST(spf_macro_string, domain_spec_expansion_and_cut)
{
    inert_t t;
    t.values = {{'d', "example.test"}, {'c', "192.0.2.1"}};
    std::vector<macro_string_t::part_t> parts{macro_string_t::macro_t('d', false, std::nullopt, {'.'}),
                                              std::string(".x")};
    domain_spec_t spec(parts, &t);
    // The same object serves as expander, which supplies the values, and as delegate, which is
    // told of the end. Without a p macro no DNS is needed, so the delegate is called before this
    // returns.
    spec.wait_for_expansion(t);
    EXPECT_EQ(t.expanded, 1) << "on_expanded must run inside the call without p macros";
    EXPECT_EQ(spec.domain(), "example.test.x");
    // A spec can be expanded again and reports each time, so the count goes from 1 to 2.
    spec.wait_for_expansion(t);
    EXPECT_EQ(t.expanded, 2);

    std::vector<macro_string_t::part_t> c_parts{macro_string_t::macro_t('c', false, std::nullopt, {'.'}),
                                                std::string(".x.y")};
    // Built outside the try block: parsing and construction accept the letter c, and the error has
    // to come from the expansion.
    domain_spec_t c_spec(c_parts, &t);
    try {
        c_spec.wait_for_expansion(t);
        // Reached only if nothing was thrown. Without it a missing exception would pass unnoticed.
        ADD_FAILURE() << "c in a domain spec expanded";
    } catch (const exp_only_macro_error_t& e) {
        EXPECT_EQ(std::string(e.what()), "Macro letter 'c' is allowed only on \"exp\" text");
    }
    // The same parts in a plain macro_string_t, the form used for explanation text, expand without
    // an error.
    macro_string_t c_text(c_parts, &t);
    c_text.wait_for_expansion(t);
    EXPECT_EQ(c_text.text(), "192.0.2.1.x.y");

    struct row_t {
        const char* name;
        std::string text;
        std::string want;
    };
    // The limit is 253 characters, and whole labels are dropped from the left until the rest fits.
    // Cutting after the dot at 3 leaves 256, still too long; cutting after the dot at 100 leaves
    // 159, which is the expected substr(101). A name without a dot has no label to drop and stays
    // at 300, and one of exactly 253 is not touched.
    std::string dotted(260, 'a');
    dotted[3] = '.';
    dotted[100] = '.';
    const std::vector<row_t> rows{{"260 with dots at 3 and 100", dotted, dotted.substr(101)},
                                  {"300 without dot", std::string(300, 'b'), std::string(300, 'b')},
                                  {"exactly 253", std::string(253, 'c'), std::string(253, 'c')}};
    for (const auto& r : rows) {
        domain_spec_t s({r.text}, &t);
        s.wait_for_expansion(t);
        EXPECT_EQ(s.domain(), r.want) << r.name << ": got length " << s.domain().size();
    }
}

// One check run to its end against the zone.
struct run_t {
    status_t status = none;
    std::string explanation;
    // A status of none is also a genuine verdict, so the default above cannot tell whether the
    // callback ran; this flag can.
    bool called = false;
};

// Starts one check, runs the loop until no work is left and returns what the callback stored. The
// checker lives only for this call, so no task or setting carries over to the next. The zone keeps
// its log of queries, which callers read afterwards.
run_t check(memory_zone_t& zone, boost::asio::io_context& loop, const std::string& client, const std::string& sender,
            const std::string& helo = "mx.example.test", identity_t identity = identity_t::mailfrom,
            std::uint32_t void_limit = 2)
{
    checker_t checker(loop, zone);
    checker.set_void_limit(void_limit);
    run_t r;
    checker.check(identity, ip::make_address(client), helo, sender, [&](status_t s, std::string e) {
        r.status = s;
        r.explanation = std::move(e);
        r.called = true;
    });
    // Callers may rely on the callback coming later from the loop, and not from within check
    // itself, even for input that is settled without DNS, such as a sender ending in '@'.
    EXPECT_FALSE(r.called) << "result delivered inside check";
    loop.run();
    // An io_context that has run out of work counts as stopped, and a further run would return at
    // once. Restarting it lets the same loop serve another check.
    loop.restart();
    EXPECT_TRUE(r.called);
    // A finished task has to be gone from the checker, not merely to have reported its result.
    EXPECT_EQ(checker.running(), 0u);
    return r;
}

struct zone_fixture_t : ::testing::Test {
    // Declared before zone because members are initialised in this order and zone takes the loop
    // in its initialiser.
    boost::asio::io_context loop;
    memory_zone_t zone{loop};
    run_t run(const std::string& record, const std::string& client = "192.0.2.1",
              const std::string& sender = "joe@example.test", std::uint32_t void_limit = 2)
    {
        // An empty record means that the test has filled the zone itself. Each call with a record
        // adds another TXT to example.test, and two SPF records there are a permerror, so a test
        // passes a record once per zone.
        if (!record.empty())
            zone.add_txt("example.test", record);
        return check(zone, loop, client, sender, "mx.example.test", identity_t::mailfrom, void_limit);
    }
    std::size_t count(const std::string& prefix) const
    {
        return static_cast<std::size_t>(std::count_if(zone.queries.begin(), zone.queries.end(),
                                                      [&](const std::string& q) { return q.rfind(prefix, 0) == 0; }));
    }
};

using spf_checker = zone_fixture_t;

// Runs one record per row against the same small zone. The rows separate three outcomes of a
// look-up: an answer, no such data, which is simply no match, and a failed look-up, which ends the
// check with temperror.
TEST_F(spf_checker, mechanisms_against_the_zone)
{
    struct row_t {
        const char* name;
        std::string record;
        std::string client;
        status_t want;
    };
    const std::vector<row_t> rows{
        {"ip4 /0 matches any v4", "v=spf1 ip4:10.0.0.0/0 -all", "192.0.2.1", pass},
        {"ip4 never matches v6", "v=spf1 ip4:0.0.0.0/0 -all", "2001:db8::1", fail},
        {"ip4 never matches mapped", "v=spf1 ip4:192.0.2.1 -all", "::ffff:192.0.2.1", fail},
        {"ip6 never matches v4", "v=spf1 ip6:::/0 -all", "192.0.2.1", fail},
        {"ip6 prefix", "v=spf1 ip6:2001:db8::/32 -all", "2001:db8::99", pass},
        {"a /24", "v=spf1 a:net.test/24 -all", "192.0.2.77", pass},
        {"a exact miss", "v=spf1 a:net.test -all", "192.0.2.77", fail},
        {"a mapped falls back to A", "v=spf1 a:net.test/24 -all", "::ffff:192.0.2.9", pass},
        {"a v6", "v=spf1 a:net.test -all", "2001:db8::5", pass},
        {"exists hit", "v=spf1 exists:net.test -all", "198.51.100.1", pass},
        {"exists servfail", "v=spf1 exists:broken.test -all", "192.0.2.1", temperror},
        {"exists nxdomain", "v=spf1 exists:nowhere.test -all", "192.0.2.1", fail},
        {"mx match", "v=spf1 mx:net.test -all", "203.0.113.5", pass},
        {"mx none", "v=spf1 mx:nomx.test -all", "203.0.113.5", fail},
        // A failed look-up is no answer: the check cannot say fail on it.
        {"a servfail", "v=spf1 a:broken.test -all", "192.0.2.1", temperror},
        {"a servfail v6", "v=spf1 a:broken.test -all", "2001:db8::1", temperror},
        {"a servfail mapped", "v=spf1 a:broken.test -all", "::ffff:192.0.2.1", temperror},
        {"a nxdomain", "v=spf1 a:nowhere.test -all", "192.0.2.1", fail},
        {"a nodata", "v=spf1 a:nomx.test -all", "192.0.2.1", fail},
        {"a nodata v6", "v=spf1 a:mail.net.test -all", "2001:db8::1", fail},
        {"mx servfail", "v=spf1 mx:broken.test -all", "192.0.2.1", temperror},
        {"mx exchange servfail", "v=spf1 mx:badexchange.test -all", "192.0.2.1", temperror},
        {"mx exchange servfail v6", "v=spf1 mx:badexchange.test -all", "2001:db8::1", temperror},
        {"mx nxdomain", "v=spf1 mx:nowhere.test -all", "192.0.2.1", fail},
        {"mx exchange nxdomain", "v=spf1 mx:goneexchange.test -all", "192.0.2.1", fail},
        {"mx exchange nodata", "v=spf1 mx:net.test -all", "2001:db8::1", fail},
        // A target no query can be made for does not exist.
        {"a empty label", "v=spf1 a:mail.net..test -all", "192.0.2.1", fail},
        {"a label over 63", "v=spf1 a:" + std::string(64, 'x') + ".test -all", "192.0.2.1", fail},
        {"mx empty label", "v=spf1 mx:.net.test -all", "192.0.2.1", fail},
        {"exists label over 63", "v=spf1 exists:" + std::string(64, 'x') + ".test -all", "192.0.2.1", fail},
        {"softfail", "v=spf1 ~all", "192.0.2.1", softfail},
        {"neutral", "v=spf1 ?all", "192.0.2.1", neutral},
        {"no all: neutral", "v=spf1 ip4:10.0.0.1", "192.0.2.1", neutral},
        {"version only", "v=spf1", "192.0.2.1", neutral},
        {"upper version", "V=SPF1 -all", "192.0.2.1", fail},
        {"version glued to digit", "v=spf10 -all", "192.0.2.1", none},
        {"syntax error", "v=spf1 -all foo", "192.0.2.1", permerror},
        {"c in a domain spec", "v=spf1 exists:%{c}.net.test -all", "192.0.2.1", permerror},
    };
    for (const auto& r : rows) {
        // A loop and a zone for each row, hiding those of the fixture, so that records of one row
        // cannot affect the next.
        boost::asio::io_context loop;
        memory_zone_t z(loop);
        z.add_a("net.test", "192.0.2.10");
        z.add_aaaa("net.test", "2001:db8::5");
        z.add_mx("net.test", 10, "mail.net.test");
        z.add_a("mail.net.test", "203.0.113.5");
        // Gives the name a record of another type, so it exists but has no address and no
        // exchange. The name nowhere.test, which is not added at all, covers the case of a missing
        // name.
        z.add_txt("nomx.test", "nothing");
        z.fail("broken.test");
        // Here the MX query is answered and the failure comes one step later, when the address of
        // the exchange is looked up.
        z.add_mx("badexchange.test", 10, "broken.test");
        z.add_mx("goneexchange.test", 10, "nowhere.test");
        z.add_txt("example.test", r.record);
        const auto got = check(z, loop, r.client, "joe@example.test");
        EXPECT_EQ(got.status, r.want) << r.name << ": got " << status_name(got.status) << ", want "
                                      << status_name(r.want);
    }
}

TEST_F(spf_checker, lookup_budget_is_ten_per_check)
{
    // Ten terms use up the budget exactly. None of them matches and there is no all, so the result
    // is neutral. The query for the record itself is not charged, or the tenth term would already
    // be refused.
    std::string record = "v=spf1";
    for (int i = 0; i < 10; ++i)
        record += " a:h" + std::to_string(i) + ".test";
    // The names exist with an address other than the client's. Missing names would count as void
    // look-ups, and the check would stop at that limit first.
    for (int i = 0; i < 11; ++i)
        zone.add_a("h" + std::to_string(i) + ".test", "198.51.100.1");
    EXPECT_EQ(run(record).status, neutral);
    // A second zone is needed because another record on example.test would give a permerror by
    // itself and hide what is tested.
    boost::asio::io_context loop2;
    memory_zone_t zone2(loop2);
    for (int i = 0; i < 11; ++i)
        zone2.add_a("h" + std::to_string(i) + ".test", "198.51.100.1");
    zone2.add_txt("example.test", record + " a:h10.test");
    EXPECT_EQ(check(zone2, loop2, "192.0.2.1", "joe@example.test").status, permerror);
    // The eleventh is refused before any DNS traffic.
    EXPECT_EQ(std::count(zone2.queries.begin(), zone2.queries.end(), "A h10.test"), 0);
}

TEST_F(spf_checker, budget_is_shared_by_redirect_and_include)
{
    // Three look-ups and the redirect leave six for the target record.
    zone.add_txt("example.test", "v=spf1 a:h1.test a:h2.test a:h3.test redirect=r.test");
    std::string target = "v=spf1";
    for (int i = 0; i < 6; ++i)
        target += " a:t" + std::to_string(i) + ".test";
    // The sum is 3 address terms, 1 redirect and 6 terms here, which makes 10. The check reaches
    // -all and fails.
    zone.add_txt("r.test", target + " -all");
    for (const char* n :
         {"h1.test", "h2.test", "h3.test", "t0.test", "t1.test", "t2.test", "t3.test", "t4.test", "t5.test", "t6.test"})
        zone.add_a(n, "198.51.100.1");
    EXPECT_EQ(run("").status, fail);

    boost::asio::io_context loop2;
    memory_zone_t z(loop2);
    z.add_txt("example.test", "v=spf1 a:h1.test a:h2.test a:h3.test redirect=r.test");
    // One term more makes 11, so the budget runs out before -all is reached.
    z.add_txt("r.test", target + " a:t6.test -all");
    for (const char* n :
         {"h1.test", "h2.test", "h3.test", "t0.test", "t1.test", "t2.test", "t3.test", "t4.test", "t5.test", "t6.test"})
        z.add_a(n, "198.51.100.1");
    EXPECT_EQ(check(z, loop2, "192.0.2.1", "joe@example.test").status, permerror);

    // Included records draw on the same ten.
    boost::asio::io_context loop3;
    memory_zone_t z3(loop3);
    // The include costs 1, its eight terms 8 and x1 the tenth, which leaves nothing for x2. The
    // included record has no all and ends neutral, so the include does not match and the outer
    // record goes on to x1.
    z3.add_txt("example.test", "v=spf1 include:i.test a:x1.test a:x2.test -all");
    std::string inc = "v=spf1";
    for (int i = 0; i < 8; ++i)
        inc += " a:i" + std::to_string(i) + ".test";
    z3.add_txt("i.test", inc);
    for (int i = 0; i < 8; ++i)
        z3.add_a("i" + std::to_string(i) + ".test", "198.51.100.1");
    z3.add_a("x1.test", "198.51.100.1");
    z3.add_a("x2.test", "198.51.100.1");
    EXPECT_EQ(check(z3, loop3, "192.0.2.1", "joe@example.test").status, permerror);
}

TEST_F(spf_checker, void_lookup_limit)
{
    struct row_t {
        std::uint32_t limit;
        // Shows at which answer the check stopped. A void look-up is known only once its answer is
        // in, so the query that breaks the limit is still counted: with a limit of 2 there are 3
        // queries. The look-up budget differs, as it refuses a term before its query.
        std::size_t a_queries;
        status_t want;
    };
    // Three NXDOMAIN answers: the third is over a limit of 2, the first over 0.
    for (const row_t r : {row_t{2, 3, permerror}, row_t{0, 1, permerror}, row_t{3, 3, fail}}) {
        boost::asio::io_context loop;
        memory_zone_t z(loop);
        z.add_txt("example.test", "v=spf1 a:n1.test a:n2.test a:n3.test -all");
        const auto got =
            check(z, loop, "192.0.2.1", "joe@example.test", "mx.example.test", identity_t::mailfrom, r.limit);
        EXPECT_EQ(got.status, r.want) << "limit " << r.limit;
        // The log starts each entry with the record type. The client is IPv4, so the entries led
        // by 'A' are the address queries of the a terms, and the TXT query is left out.
        EXPECT_EQ(static_cast<std::size_t>(std::count_if(z.queries.begin(), z.queries.end(),
                                                         [](const std::string& q) { return q[0] == 'A'; })),
                  r.a_queries)
            << "limit " << r.limit;
    }
}

// An include matches only if its target passes; a fail there lets the outer record go on, so
// "include:fail.test ~all" ends in softfail. A redirect takes over the verdict of its target. For
// both, a target without an SPF record is a permerror.
TEST_F(spf_checker, include_and_redirect_targets)
{
    struct row_t {
        const char* name;
        std::string record;
        status_t want;
    };
    const std::vector<row_t> rows{
        {"include pass", "v=spf1 include:pass.test -all", pass},
        {"include fail goes on", "v=spf1 include:fail.test ~all", softfail},
        {"include without spf record", "v=spf1 include:plain.test -all", permerror},
        {"include of nxdomain", "v=spf1 include:nowhere.test -all", permerror},
        {"include temperror", "v=spf1 include:broken.test -all", temperror},
        {"redirect to fail", "v=spf1 redirect=fail.test", fail},
        {"redirect without spf record", "v=spf1 redirect=plain.test", permerror},
        {"redirect to nxdomain", "v=spf1 redirect=nowhere.test", permerror},
        {"include loop", "v=spf1 include:loop1.test -all", permerror},
        {"redirect loop", "v=spf1 redirect=rloop.test", permerror},
    };
    for (const auto& r : rows) {
        boost::asio::io_context loop;
        memory_zone_t z(loop);
        z.add_txt("pass.test", "v=spf1 +all");
        z.add_txt("fail.test", "v=spf1 -all");
        z.add_txt("plain.test", "just text");
        z.fail("broken.test");
        // The two records include each other and hold no other term, so nothing but the look-up
        // budget ends the chain. The third record does the same with a redirect to itself.
        z.add_txt("loop1.test", "v=spf1 include:loop2.test");
        z.add_txt("loop2.test", "v=spf1 include:loop1.test");
        z.add_txt("rloop.test", "v=spf1 redirect=rloop.test");
        z.add_txt("example.test", r.record);
        const auto got = check(z, loop, "192.0.2.1", "joe@example.test");
        EXPECT_EQ(got.status, r.want) << r.name << ": got " << status_name(got.status) << ", want "
                                      << status_name(r.want);
        // A loop spends the first TXT query and ten charged ones, 11 in all, which stays within
        // this bound.
        EXPECT_LE(z.queries.size(), 12u) << r.name << ": look-ups are bounded";
    }
}

// Settles which domain is checked. For mailfrom it is the part after '@', the whole sender if
// there is no '@', or the helo name if the sender is empty. For helo the sender plays no part.
TEST_F(spf_checker, sender_and_identity)
{
    struct row_t {
        const char* name;
        identity_t identity;
        std::string sender, helo;
        status_t want;
        std::string want_query;  // the first TXT query
    };
    // A sender ending in '@' and an empty helo name leave no domain to ask for, and the value 2
    // names no identity. These rows expect none and an empty query, that is, no DNS traffic.
    const std::vector<row_t> rows{
        {"empty sender uses helo", identity_t::mailfrom, "", "helo.test", fail, "TXT helo.test"},
        {"at-led sender", identity_t::mailfrom, "@example.test", "helo.test", fail, "TXT example.test"},
        {"sender without at", identity_t::mailfrom, "example.test", "helo.test", fail, "TXT example.test"},
        {"sender ending in at", identity_t::mailfrom, "joe@", "helo.test", none, ""},
        {"helo identity", identity_t::helo, "joe@example.test", "helo.test", fail, "TXT helo.test"},
        {"empty helo identity", identity_t::helo, "joe@example.test", "", none, ""},
        {"unknown identity", static_cast<identity_t>(2), "joe@example.test", "helo.test", none, ""},
    };
    for (const auto& r : rows) {
        boost::asio::io_context loop;
        memory_zone_t z(loop);
        // Both domains give fail, so the status cannot tell which of them was checked. Only the
        // logged query does.
        z.add_txt("example.test", "v=spf1 -all");
        z.add_txt("helo.test", "v=spf1 -all");
        const auto got = check(z, loop, "192.0.2.1", r.sender, r.helo, r.identity);
        EXPECT_EQ(got.status, r.want) << r.name << ": got " << status_name(got.status);
        // Calling front on an empty list is undefined, so a check without queries is compared as
        // an empty string.
        EXPECT_EQ(z.queries.empty() ? "" : z.queries.front(), r.want_query) << r.name;
    }
}

// Reads the expanded domain spec from the query log. The exists mechanism asks for an A record
// even when the client is IPv6, so the expected entries start with "A ".
TEST_F(spf_checker, macros_reach_the_queries)
{
    struct row_t {
        const char* name;
        std::string spec;
        std::string client, sender;
        std::string want_query;
    };
    const std::vector<row_t> rows{
        {"sender parts", "%{l}.%{o}.%{d}.%{s}", "192.0.2.1", "joe@example.test",
         "A joe.example.test.example.test.joe@example.test"},
        {"two labels", "%{d2}.x.test", "192.0.2.1", "joe@a.b.example.test", "A example.test.x.test"},
        {"reversed ip", "%{ir}.%{v}._spf.%{d}", "192.0.2.1", "joe@example.test",
         "A 1.2.0.192.in-addr._spf.example.test"},
        {"v6 nibbles", "%{i}.x.test", "2001:db8::1", "joe@example.test",
         "A 2.0.0.1.0.d.b.8.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.1.x.test"},
        {"helo", "%{h}.x.test", "192.0.2.1", "joe@example.test", "A mx.example.test.x.test"},
        {"local part split", "%{l-}.x.test", "192.0.2.1", "x-y@example.test", "A x.y.x.test"},
        {"url escape", "%{L}.x.test", "192.0.2.1", "a+b@example.test", "A a%2bb.x.test"},
    };
    for (const auto& r : rows) {
        boost::asio::io_context loop;
        memory_zone_t z(loop);
        // The record has to sit at the sender's own domain, since the row "two labels" uses a
        // deeper one than the others.
        const std::string domain = r.sender.substr(r.sender.find('@') + 1);
        z.add_txt(domain, "v=spf1 exists:" + r.spec + " -all");
        check(z, loop, r.client, r.sender);
        // The first query fetches the record and the second comes from exists. The assertion
        // guards the index below.
        ASSERT_GE(z.queries.size(), 2u) << r.name;
        EXPECT_EQ(z.queries[1], r.want_query) << r.name;
    }
}

// A name from the PTR answer counts only if it resolves back to the client. Among those that do,
// the domain itself is preferred, then a subdomain, then the first in the answer; if none is left
// the macro becomes "unknown", also when the PTR query fails.
TEST_F(spf_checker, p_macro_validates_names)
{
    struct row_t {
        const char* name;
        std::vector<std::string> ptr;
        std::vector<std::string> resolving;  // names with the client's address
        bool ptr_fails;
        std::string want;
    };
    // The last row lists the resolving names in the opposite order to the PTR answer, so the
    // expected b.other.test shows that the order of the answer decides.
    const std::vector<row_t> rows{
        {"ptr error", {}, {}, true, "unknown"},
        {"no names", {}, {}, false, "unknown"},
        {"nothing validates", {"a.other.test"}, {}, false, "unknown"},
        {"subdomain preferred",
         {"a.other.test", "mail.example.test"},
         {"a.other.test", "mail.example.test"},
         false,
         "mail.example.test"},
        {"domain itself wins",
         {"mail.example.test", "example.test"},
         {"mail.example.test", "example.test"},
         false,
         "example.test"},
        {"first validated otherwise",
         {"b.other.test", "c.other.test"},
         {"c.other.test", "b.other.test"},
         false,
         "b.other.test"},
    };
    for (const auto& r : rows) {
        boost::asio::io_context loop;
        memory_zone_t z(loop);
        const std::string rev = "1.2.0.192.in-addr.arpa";
        if (r.ptr_fails)
            z.fail(rev);
        for (const auto& n : r.ptr)
            z.add_ptr(rev, n + ".");
        // Makes the reverse name exist without a PTR record, which keeps "no names" distinct from
        // "ptr error".
        if (r.ptr.empty() && !r.ptr_fails)
            z.add_txt(rev, "exists");
        for (const auto& n : r.resolving)
            z.add_a(n, "192.0.2.1");
        z.add_txt("example.test", "v=spf1 exists:%{p}.x.test -all");
        // A void limit of 10 leaves room for names that do not resolve, so the check gets as far
        // as the exists query read below.
        check(z, loop, "192.0.2.1", "joe@example.test", "mx.example.test", identity_t::mailfrom, 10);
        // The exists query comes last: its name is not known until the macro is settled, and -all
        // asks for nothing.
        EXPECT_EQ(z.queries.back(), "A " + r.want + ".x.test") << r.name;
    }
    // Twelve PTR names: at most ten are validated.
    boost::asio::io_context loop;
    memory_zone_t z(loop);
    // None of the twelve has an address, so no early success shortens the walk. The raised void
    // limit lets it reach ten.
    for (int i = 0; i < 12; ++i)
        z.add_ptr("1.2.0.192.in-addr.arpa", "n" + std::to_string(i) + ".test");
    z.add_txt("example.test", "v=spf1 exists:%{p}.x.test -all");
    check(z, loop, "192.0.2.1", "joe@example.test", "mx.example.test", identity_t::mailfrom, 20);
    // The prefix "A n" takes in n0 to n11 but not the final query for unknown.x.test.
    EXPECT_EQ(
        std::count_if(z.queries.begin(), z.queries.end(), [](const std::string& q) { return q.rfind("A n", 0) == 0; }),
        10);
}

TEST_F(spf_checker, p_macro_costs_two_lookups)
{
    // Nine plain look-ups and one with %{p}: eleven in all, over the budget.
    std::string record = "v=spf1";
    // Nine names that exist but point elsewhere: they cost nine look-ups and neither match nor
    // count as void.
    for (int i = 0; i < 9; ++i)
        record += " a:h" + std::to_string(i) + ".test";
    for (int i = 0; i < 9; ++i)
        zone.add_a("h" + std::to_string(i) + ".test", "198.51.100.1");
    // With 20 void look-ups allowed, the permerror can come only from the look-up budget: 9 for
    // the a terms, 1 for exists and 1 for the macro.
    EXPECT_EQ(run(record + " exists:%{p}.x.test -all", "192.0.2.1", "joe@example.test", 20).status, permerror);
}

// The two limits act differently. More than ten exchanges make the mx term a permerror, while PTR
// names beyond the tenth are ignored and the check goes on to -all.
TEST_F(spf_checker, mx_and_ptr_limits)
{
    struct row_t {
        const char* name;
        int names;
        status_t want;
        std::size_t address_queries;
    };
    // Ten exchanges without a match give the plain fail. With eleven, ten addresses are still
    // looked up before the error, so both rows expect 10 queries.
    for (const row_t r : {row_t{"ten names", 10, fail, 10}, row_t{"eleven names", 11, permerror, 10}}) {
        boost::asio::io_context loop;
        memory_zone_t z(loop);
        for (int i = 0; i < r.names; ++i) {
            z.add_mx("example.test", static_cast<unsigned>(i), "m" + std::to_string(i) + ".test");
            z.add_a("m" + std::to_string(i) + ".test", "198.51.100.1");
        }
        z.add_txt("example.test", "v=spf1 mx -all");
        const auto got = check(z, loop, "192.0.2.1", "joe@example.test");
        EXPECT_EQ(got.status, r.want) << r.name;
        // The prefix "A m" counts the exchange addresses only; the MX query starts with 'M'.
        EXPECT_EQ(static_cast<std::size_t>(std::count_if(z.queries.begin(), z.queries.end(),
                                                         [](const std::string& q) { return q.rfind("A m", 0) == 0; })),
                  r.address_queries)
            << r.name;
    }
    // A PTR answer of 50 names: at most ten are looked at.
    boost::asio::io_context loop;
    memory_zone_t z(loop);
    // None of the 50 names lies under example.test or resolves, so the ten queries are the full
    // effort spent on them. The void limit of 100 keeps the missing addresses from ending the
    // check.
    for (int i = 0; i < 50; ++i)
        z.add_ptr("1.2.0.192.in-addr.arpa", "p" + std::to_string(i) + ".other.test");
    z.add_txt("example.test", "v=spf1 ptr -all");
    EXPECT_EQ(check(z, loop, "192.0.2.1", "joe@example.test", "mx.example.test", identity_t::mailfrom, 100).status,
              fail);
    EXPECT_EQ(
        std::count_if(z.queries.begin(), z.queries.end(), [](const std::string& q) { return q.rfind("A p", 0) == 0; }),
        10);
}

// A PTR name has to pass two tests, resolving back to the client and being the target or lying
// below it. In the first row each name passes just one of them, so the result is fail.
TEST_F(spf_checker, ptr_fits_the_target)
{
    struct row_t {
        const char* name;
        std::vector<std::pair<std::string, bool>> ptr;  // name, resolves back
        status_t want;
    };
    const std::vector<row_t> rows{
        {"only unrelated resolves", {{"mail.example.test", false}, {"x.other.test", true}}, fail},
        {"subdomain resolves", {{"x.other.test", true}, {"mail.example.test", true}}, pass},
        {"target itself", {{"example.test", true}}, pass},
        {"target in other case", {{"EXAMPLE.Test", true}}, pass},
        {"suffix without dot", {{"badexample.test", true}}, fail},
    };
    for (const auto& r : rows) {
        boost::asio::io_context loop;
        memory_zone_t z(loop);
        for (const auto& [n, back] : r.ptr) {
            z.add_ptr("1.2.0.192.in-addr.arpa", n);
            // A name that does not resolve back gets another address, not none, so its look-up is
            // answered and does not count as void.
            z.add_a(n, back ? "192.0.2.1" : "192.0.2.200");
        }
        z.add_txt("example.test", "v=spf1 ptr -all");
        EXPECT_EQ(check(z, loop, "192.0.2.1", "joe@example.test").status, r.want) << r.name;
    }
}

// Two SPF records with opposite verdicts: neither is picked, and the check ends in permerror.
TEST_F(spf_checker, records_selected)
{
    zone.add_txt("example.test", "v=spf1 -all");
    zone.add_txt("example.test", "v=spf1 +all");
    EXPECT_EQ(run("").status, permerror);
}

TEST_F(spf_checker, explanation)
{
    // These say what goes wrong in DNS: the exp name fails, the exp name gives no answer, or the
    // exp text arrives but the reverse look-up for its p macro gets no answer.
    enum exp_dns_t { answers, fails, hangs, p_hangs };
    struct row_t {
        const char* name;
        std::string exp_txt;  // empty: no TXT record at the exp name
        // The number of separate TXT records at the exp name. Two of them are ambiguous, so even
        // the valid text "one" is dropped.
        int exp_strings;
        exp_dns_t dns;
        status_t want;
        std::string want_text;
    };
    // The fail is settled before the explanation is looked up: a look-up
    // that fails or outlasts the check leaves it a fail, without text.
    const std::vector<row_t> rows{
        {"expanded", "%{i} may not send for %{d} (%{c})", 1, answers, fail,
         "192.0.2.1 may not send for example.test (192.0.2.1)"},
        {"no record", "", 0, answers, fail, ""},
        {"two strings", "one", 2, answers, fail, ""},
        {"syntax error", "bad %", 1, answers, fail, ""},
        {"server failure", "", 0, fails, fail, ""},
        {"never answered", "", 0, hangs, fail, ""},
        {"p macro never answered", "from %{p}", 1, p_hangs, fail, ""},
    };
    for (const auto& r : rows) {
        boost::asio::io_context loop;
        memory_zone_t z(loop);
        z.add_txt("example.test", "v=spf1 exp=why.example.test -all");
        for (int i = 0; i < r.exp_strings; ++i)
            z.add_txt("why.example.test", r.exp_txt);
        if (r.dns == fails)
            z.fail("why.example.test");
        else if (r.dns == hangs)
            z.hang("why.example.test");
        else if (r.dns == p_hangs)
            z.hang("1.2.0.192.in-addr.arpa");
        checker_t checker(loop, z);
        // One second ends the rows without an answer quickly. The checker is built here and not
        // through the helper, which keeps the default of 20.
        checker.set_timeout(1);
        std::optional<run_t> got;
        checker.check(identity_t::mailfrom, ip::make_address("192.0.2.1"), "mx.example.test", "joe@example.test",
                      [&](status_t s, std::string e) { got = run_t{s, std::move(e), true}; });
        loop.run();
        ASSERT_TRUE(got) << r.name;
        EXPECT_EQ(got->status, r.want) << r.name << ": got " << status_name(got->status);
        // Checked along with the status, as a partly expanded text must not get out when the p
        // macro stays unanswered.
        EXPECT_EQ(got->explanation, r.want_text) << r.name;
    }
    // No explanation for any other result; c in the exp domain is a permerror.
    boost::asio::io_context loop;
    memory_zone_t z(loop);
    // The exp name is a domain spec and refuses the letter c, although the text found there may
    // use it, as the row "expanded" does. The error replaces the fail that -all would have given.
    z.add_txt("example.test", "v=spf1 exp=%{c}.example.test -all");
    const auto got = check(z, loop, "192.0.2.1", "joe@example.test");
    EXPECT_EQ(got.status, permerror);
    EXPECT_EQ(got.explanation, "");
}

TEST_F(spf_checker, timeout_gives_temperror_and_drops_the_task)
{
    zone.add_txt("example.test", "v=spf1 include:slow.test -all");
    // The include waits for a TXT answer that does not come, so only the timer can end the check.
    zone.hang("slow.test");
    checker_t checker(loop, zone);
    checker.set_timeout(1);
    std::optional<status_t> got;
    const auto started = std::chrono::steady_clock::now();
    checker.check(identity_t::mailfrom, ip::make_address("192.0.2.1"), "mx.example.test", "joe@example.test",
                  [&](status_t s, std::string) { got = s; });
    loop.run();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, temperror);
    EXPECT_EQ(checker.running(), 0u);
    // Shows that the result came from the timer and not from an early error. The bound is 900 ms
    // for a timeout of one second, to leave some slack.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
}

TEST_F(spf_checker, defaults_and_settings)
{
    checker_t checker(loop, zone);
    EXPECT_EQ(checker.timeout(), 20u);
    EXPECT_EQ(checker.void_limit(), 2u);
    // Zero is ignored and the former value stays. The void limit below does take zero, which means
    // that the first void look-up is a permerror.
    checker.set_timeout(0);
    EXPECT_EQ(checker.timeout(), 20u) << "a zero timeout would fail every check";
    checker.set_void_limit(0);
    EXPECT_EQ(checker.void_limit(), 0u);
}

// The answer a check waits for arrives after its checker is gone: it reaches
// nothing (under the sanitizers a touch of the freed task is caught) and no
// result is delivered.
TEST_F(spf_checker, destroyed_checker_drops_pending_checks)
{
    zone.add_txt("example.test", "v=spf1 a:slow.test -all");
    zone.add_a("slow.test", "192.0.2.1");
    // Keeps the answer back until release_held, which lets the test choose a moment after the
    // checker is gone. The address would match, so a result delivered by mistake would be a pass.
    zone.hold("slow.test");
    bool called = false;
    {
        checker_t checker(loop, zone);
        checker.check(identity_t::mailfrom, ip::make_address("192.0.2.1"), "mx.example.test", "joe@example.test",
                      [&](status_t, std::string) { called = true; });
        // Steps through the handlers one at a time and stops as soon as the answer is held. A
        // plain run would go on until the check's timeout. A return of 0 means no work is left and
        // ends the loop.
        while (zone.held() == 0 && loop.run_one()) {
        }
        ASSERT_EQ(zone.held(), 1u) << "the a term waits for its answer";
        EXPECT_EQ(checker.running(), 1u);
    }
    // The checker went out of scope with the block above, so the answer now finds its task freed.
    zone.release_held();
    loop.restart();
    loop.run();
    // Proves that the answer really went out. Without this, called could be false merely because
    // nothing was sent.
    EXPECT_EQ(zone.outstanding(), 0u) << "the held answer was delivered";
    EXPECT_FALSE(called);
}

// The ip4 terms need no DNS, so they cost no look-ups and are judged one after another without
// going back to the loop. If each term called the next, the stack would grow with the record.
TEST_F(spf_checker, long_record_of_address_terms_does_not_recurse)
{
    std::string record = "v=spf1";
    for (int i = 0; i < 3000; ++i)
        record += " ip4:10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    EXPECT_EQ(run(record + " -all").status, fail);
}

TEST_F(spf_checker, log_lines)
{
    std::vector<std::string> lines;
    const int old_level = zx::util::get_log_level();
    // The call hands back the former log function, which has to be put back below.
    auto old =
        zx::util::exchange_log_function([&](zx::util::log_level_t, const std::string& l) { lines.push_back(l); });
    zx::util::set_log_level(0);
    zone.add_txt("example.test", "v=spf1 include:i.test -all");
    zone.add_txt("i.test", "v=spf1 -all");
    run("");
    // Level and function are restored before the checks, because the installed lambda refers to
    // the local vector and must not outlive this test.
    zx::util::set_log_level(old_level);
    zx::util::exchange_log_function(old);
    // Each line of a check carries the client, the domain and the sender, which tells checks apart
    // when several share one log.
    const std::string prefix = "SPF check (192.0.2.1, example.test, joe@example.test): ";
    // Each text has to equal a whole line after the prefix. Order is not tested, and further
    // lines, such as those for the record at i.test, are allowed.
    for (const std::string want :
         {"Started", "DNS query: TXT example.test", "DNS query: Ok", "Record: v=spf1 include:i.test -all",
          "Include \"i.test\"", "Finished with status: fail"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), prefix + want), lines.end()) << want;
}

}  // namespace
}  // namespace ks::spf
