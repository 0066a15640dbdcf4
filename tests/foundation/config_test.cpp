// Token-list converters and text forms of the configuration value types.
#include "foundation/lex_cast.hpp"
#include "foundation/lex_print.hpp"

#include "foundation/zx/error.hpp"

#include "error.pb.h"
#include "network.pb.h"
#include "pair.pb.h"
#include "socket.pb.h"

#include <boost/lexical_cast.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using tokens_t = std::vector<std::string>;

// How a conversion ended.
enum class outcome_t { ok, invalid_value, parser_error, lexical_cast };

// Used for failure messages, so that a mismatch shows a word instead of a number.
const char* name_of(outcome_t o)
{
    switch (o) {
    case outcome_t::ok:
        return "ok";
    case outcome_t::invalid_value:
        return "EC_INVALID_OPTION_VALUE";
    case outcome_t::parser_error:
        return "address parser error";
    case outcome_t::lexical_cast:
        return "bad_lexical_cast";
    }
    // Reached when the value matches none of the enumerators, which the type still permits.
    return "?";
}

// Runs one conversion and sorts its ending into an outcome, so a table row can state success or
// the kind of refusal in one column. Exceptions of other types are not caught here and fail the
// test through the framework.
template <typename F>
outcome_t run(F&& f)
{
    try {
        f();
        return outcome_t::ok;
    } catch (const boost::system::system_error& e) {
        // Compares the complete error code, value and category together, so an equal number from
        // another category does not count as an invalid option.
        if (e.code() == cf_make_error_code(zx::EC_INVALID_OPTION_VALUE))
            return outcome_t::invalid_value;
        // Anything else must come from the address parser, not our category.
        EXPECT_NE(&e.code().category(), &zx::cf_proto_error_category()) << e.what();
        // Returned even when the category check above has failed, so the row still reports its own
        // mismatch.
        return outcome_t::parser_error;
    } catch (const boost::bad_lexical_cast&) {
        return outcome_t::lexical_cast;
    }
}

// A network is accepted when the address parses, the prefix is plain digits within the family's
// width, and the bits beyond the prefix are zero. On success the address text is stored unchanged,
// not normalised.
TEST(LexCastNetwork, Table)
{
    struct row_t {
        const char* name;
        tokens_t tokens;
        outcome_t want;
        std::string address;
        unsigned mask;
    };
    const row_t rows[] = {
        {"v4 /8", {"10.0.0.0/8"}, outcome_t::ok, "10.0.0.0", 8},
        {"v4 host bits set", {"10.0.0.1/8"}, outcome_t::invalid_value, "", 0},
        {"v4 prefix 33", {"10.0.0.0/33"}, outcome_t::invalid_value, "", 0},
        {"v4 prefix 32 host", {"10.1.2.3/32"}, outcome_t::ok, "10.1.2.3", 32},
        {"v4 prefix 0 any", {"0.0.0.0/0"}, outcome_t::ok, "0.0.0.0", 0},
        {"v4 prefix 0 bits set", {"128.0.0.0/0"}, outcome_t::invalid_value, "", 0},
        {"v4 partial byte clear", {"192.168.128.0/17"}, outcome_t::ok, "192.168.128.0", 17},
        {"v4 partial byte set", {"192.168.64.0/17"}, outcome_t::invalid_value, "", 0},
        {"v4 later byte set", {"192.168.0.1/17"}, outcome_t::invalid_value, "", 0},
        {"no slash", {"10.0.0.0"}, outcome_t::invalid_value, "", 0},
        {"prefix not a number", {"10.0.0.0/x"}, outcome_t::invalid_value, "", 0},
        {"empty prefix", {"10.0.0.0/"}, outcome_t::invalid_value, "", 0},
        {"signed prefix", {"10.0.0.0/+8"}, outcome_t::invalid_value, "", 0},
        {"prefix with leading zeros", {"10.0.0.0/0008"}, outcome_t::ok, "10.0.0.0", 8},
        {"bad address", {"10.0.0/8"}, outcome_t::invalid_value, "", 0},
        {"v4 octet above 255", {"10.0.0.256/8"}, outcome_t::invalid_value, "", 0},
        {"v6 bad digit", {"fd00::g/8"}, outcome_t::invalid_value, "", 0},
        {"v6 two gaps", {"fd00::1::/8"}, outcome_t::invalid_value, "", 0},
        {"v6 /8", {"fd00::/8"}, outcome_t::ok, "fd00::", 8},
        {"v6 host bits", {"fd00::1/8"}, outcome_t::invalid_value, "", 0},
        {"v6 /128", {"fd00::1/128"}, outcome_t::ok, "fd00::1", 128},
        {"v6 prefix 129", {"fd00::/129"}, outcome_t::invalid_value, "", 0},
        {"v6 partial byte", {"2001:db8:8000::/33"}, outcome_t::ok, "2001:db8:8000::", 33},
        {"v6 partial byte set", {"2001:db8:4000::/33"}, outcome_t::invalid_value, "", 0},
        {"address kept as written", {"FD00:0::/16"}, outcome_t::ok, "FD00:0::", 16},
        {"last token counts", {"garbage", "10.0.0.1/8", "172.16.0.0/12"}, outcome_t::ok, "172.16.0.0", 12},
        {"earlier tokens ignored", {"172.16.0.0/12", "10.0.0.1/8"}, outcome_t::invalid_value, "", 0},
    };
    for (const auto& row : rows) {
        zx::IPNetwork net;
        // Old values are planted first, so that success must overwrite them and failure must
        // remove them. With a blank target, a converter that left the fields alone would look the
        // same as one that cleared them.
        net.set_address("stale");
        net.set_mask(99);
        const auto got = run([&] { cf_lex_cast(&net, row.tokens); });
        // Both outcomes are spelled out because the enumeration would otherwise print as a bare
        // number or bytes.
        EXPECT_EQ(got, row.want) << row.name << ": got " << name_of(got) << ", want " << name_of(row.want);
        if (row.want == outcome_t::ok) {
            EXPECT_EQ(net.address(), row.address) << row.name;
            EXPECT_EQ(net.mask(), row.mask) << row.name;
        } else {
            // A failure after a token was taken leaves the target cleared.
            EXPECT_FALSE(net.has_address()) << row.name << ": got address " << net.address();
            EXPECT_FALSE(net.has_mask()) << row.name;
        }
    }
}

// An empty list is refused before the target is touched, in contrast to a bad token, which clears
// it. A caller can therefore rely on the old network surviving this one kind of failure.
TEST(LexCastNetwork, NoTokensLeavesTargetUntouched)
{
    zx::IPNetwork net;
    net.set_address("10.0.0.0");
    net.set_mask(8);
    EXPECT_EQ(run([&] { cf_lex_cast(&net, tokens_t{}); }), outcome_t::invalid_value);
    EXPECT_EQ(net.address(), "10.0.0.0");
    EXPECT_EQ(net.mask(), 8u);
}

TEST(LexCastAddress, Table)
{
    struct row_t {
        const char* name;
        tokens_t tokens;
        outcome_t want;
        std::string address;
    };
    const row_t rows[] = {
        {"v4", {"192.0.2.1"}, outcome_t::ok, "192.0.2.1"},
        {"v6 kept as written", {"2001:DB8::0:1"}, outcome_t::ok, "2001:DB8::0:1"},
        {"empty token gives empty address", {""}, outcome_t::ok, ""},
        {"three octets", {"1.2.3"}, outcome_t::invalid_value, ""},
        {"host name", {"localhost"}, outcome_t::invalid_value, ""},
        {"network is no address", {"10.0.0.0/8"}, outcome_t::invalid_value, ""},
        {"blank around", {" 10.0.0.1"}, outcome_t::invalid_value, ""},
        {"no tokens", {}, outcome_t::invalid_value, ""},
        {"last token counts", {"bad", "10.0.0.1"}, outcome_t::ok, "10.0.0.1"},
        {"last token empty", {"10.0.0.1", ""}, outcome_t::ok, ""},
        {"last token bad", {"10.0.0.1", "bad"}, outcome_t::invalid_value, ""},
    };
    for (const auto& row : rows) {
        // Starts unset for each row, so a field that is present afterwards was put there by this
        // conversion.
        zx::IPAddress addr;
        const auto got = run([&] { cf_lex_cast(&addr, row.tokens); });
        EXPECT_EQ(got, row.want) << row.name << ": got " << name_of(got) << ", want " << name_of(row.want);
        if (row.want == outcome_t::ok) {
            // Presence is checked apart from the text, because an address set to "" and one never
            // set both read as an empty string.
            EXPECT_TRUE(addr.has_address()) << row.name;
            EXPECT_EQ(addr.address(), row.address) << row.name;
        } else {
            EXPECT_FALSE(addr.has_address()) << row.name << ": got address " << addr.address();
        }
    }
}

TEST(LexCast, ExplicitTypeForm)
{
    // The rule parser names the type: cf_lex_cast<zx::IPNetwork>(...).
    zx::IPNetwork net;
    // The type argument is written out rather than deduced from the pointer; this form has to keep
    // compiling and select the same conversion.
    cf_lex_cast<zx::IPNetwork>(&net, {"10.0.0.0/8"});
    EXPECT_EQ(net.mask(), 8u);
}

TEST(LexQuote, Table)
{
    struct row_t {
        const char* name;
        std::string input;
        std::string want;
    };
    // Quoting wraps the text in double quotes and doubles those inside it. An input of two quotes
    // therefore becomes six: one opening, two for each inner quote, one closing. Backslashes and
    // control characters pass through unchanged. The NUL row gives explicit lengths because a
    // plain literal would end at the NUL: 3 bytes in, 5 out.
    const row_t rows[] = {
        {"plain", "abc", "\"abc\""},
        {"inner quote doubled", "a\"b", "\"a\"\"b\""},
        {"empty", "", "\"\""},
        {"only quotes", "\"\"", "\"\"\"\"\"\""},
        {"nothing else escaped", "a\\b\n\t'c", "\"a\\b\n\t'c\""},
        {"embedded NUL kept", std::string("a\0b", 3), std::string("\"a\0b\"", 5)},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(cf_lex_quote(row.input), row.want) << row.name;
        // The stream writer must produce the same bytes as the string form, including the embedded
        // NUL.
        std::ostringstream out;
        cf_write_quoted(out, row.input);
        EXPECT_EQ(out.str(), row.want) << row.name << " (stream)";
    }
}

TEST(LexPrint, NetworkAndPair)
{
    zx::IPNetwork net;
    net.set_address("fd00::");
    net.set_mask(8);
    // Address and mask come back joined as one token, the same shape the converter reads.
    EXPECT_EQ(cf_lex_print(net), tokens_t{"fd00::/8"});

    zx::StringPair pair;
    pair.set_first("x");
    pair.set_second("y");
    // The pair is one token too, braces, comma and blank included, with both members quoted.
    EXPECT_EQ(cf_lex_print(pair), tokens_t{"{\"x\", \"y\"}"});

    // The members follow the quoting rules tested above: an inner quote is doubled, and an empty
    // string still appears as a pair of quotes instead of vanishing.
    pair.set_first("a\"b");
    pair.set_second("");
    EXPECT_EQ(cf_lex_print(pair), tokens_t{"{\"a\"\"b\", \"\"}"});
}

TEST(LexPrint, NetworkTextParsesBack)
{
    for (const char* text : {"10.0.0.0/8", "fd00::/8", "192.168.128.0/17", "0.0.0.0/0"}) {
        zx::IPNetwork net;
        cf_lex_cast(&net, {text});
        EXPECT_EQ(cf_lex_print(net), tokens_t{text});
    }
}

}  // namespace
