// The resolver configuration reader: every odd line form, split feeding,
// the file errors, and the bounds the loader puts on the options.
#include "dns/resolver/resolver_config.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "dns/client/query_manager.hpp"
#include "dns/resolver/resolver.hpp"

namespace {

using ks::dns::resolvconf_parser_t;
using ks::dns::resolver_config_t;

// Records every report as one line of text.
class recorder_t final : public resolvconf_parser_t::callback_t {
public:
    // Each report closes with a semicolon, so the one string shows how many reports came, in what
    // order and with which values; a missing or extra call changes the text.
    void on_nameserver(std::string address) override { out << "ns " << address << ";"; }
    // Every word stands in its own brackets, so a control byte left inside a word stays visible:
    // "a b\r\n" gives "search [a] [b\r];".
    void on_search(std::vector<std::string> words) override
    {
        out << "search";
        for (const auto& w : words)
            out << " [" << w << "]";
        out << ";";
    }
    void on_attempts(std::uint32_t v) override { out << "attempts " << v << ";"; }
    void on_timeout(std::uint32_t v) override { out << "timeout " << v << ";"; }
    void on_ndots(std::uint32_t v) override { out << "ndots " << v << ";"; }
    std::ostringstream out;
};

// Runs one text through a new parser and recorder and returns the recorded reports. The default
// split hands the text over whole; any other value hands it over in two pieces and must not exceed
// text.size(), or the second length would wrap round.
std::string parse(const std::string& text, std::size_t split = std::string::npos)
{
    recorder_t recorder;
    resolvconf_parser_t parser(recorder);
    if (split == std::string::npos) {
        parser.feed(text.data(), text.size());
    } else {
        // With split 0 or text.size() one of the two pieces is empty, so a feed of zero bytes is
        // covered as well.
        parser.feed(text.data(), split);
        parser.feed(text.data() + split, text.size() - split);
    }
    // A last line without a newline is complete only once finish() is called; the rows "no final
    // newline" and "search without newline" depend on it.
    parser.finish();
    return recorder.out.str();
}

struct row_t {
    const char* name;
    std::string input;
    const char* want;
};

// Shared by both parser tests, so a new row is tried whole and at every split. An empty want means
// that the line must produce no report and also no error.
const row_t rows[] = {
    {"no final newline", "nameserver 192.0.2.1", "ns 192.0.2.1;"},
    {"CR LF", "nameserver 192.0.2.1\r\n", "ns 192.0.2.1;"},
    {"second address ignored", "nameserver 192.0.2.1 192.0.2.2\n", "ns 192.0.2.1;"},
    {"four lines", "nameserver 1.1.1.1\nnameserver 2.2.2.2\nnameserver 3.3.3.3\nnameserver ::1\n",
     "ns 1.1.1.1;ns 2.2.2.2;ns 3.3.3.3;ns ::1;"},
    {"brackets are token bytes", "nameserver [::1]\n", "ns [::1];"},
    {"scope", "nameserver fe80::1%2\n", "ns fe80::1%2;"},
    {"token ends at other byte", "nameserver 192.0.2.1x\n", "ns 192.0.2.1;"},
    {"tab after keyword", "nameserver\t\t192.0.2.1\n", "ns 192.0.2.1;"},
    {"address starting outside the set", "nameserver x1\n", ""},
    {"search then domain", "search a b\ndomain c\n", "search [a] [b];search [c];"},
    {"domain takes one word", "domain a b\n", "search [a];"},
    {"comment signs inside search", "search a # b\n", "search [a] [#] [b];"},
    {"search trailing blanks", "search a  \t\n", "search [a];"},
    {"search CR stays in the word", "search a b\r\n", "search [a] [b\r];"},
    {"search without newline", "search x y", "search [x] [y];"},
    {"search with only blanks", "search   \n", ""},
    {"one option per line", "options ndots:2 timeout:5\n", "ndots 2;"},
    {"timeout", "options timeout:5\n", "timeout 5;"},
    {"attempts", "options attempts:3\n", "attempts 3;"},
    {"option without digits", "options ndots:\n", ""},
    {"blank after the colon", "options ndots: 3\n", ""},
    {"leading zeros", "options ndots:012\n", "ndots 12;"},
    {"large value", "options ndots:99\n", "ndots 99;"},
    {"wraps modulo 2^32", "options timeout:4294967297\n", "timeout 1;"},
    {"other option", "options rotate\noptions edns0 ndots:1\n", ""},
    {"option name in capitals", "options NDOTS:1\n", ""},
    {"leading blank", " nameserver 192.0.2.1\n", ""},
    {"keyword capitalised", "Nameserver 192.0.2.1\n", ""},
    {"keyword without blank", "nameserver\n", ""},
    {"keyword run on", "nameserver192.0.2.1\n", ""},
    {"keyword with only blanks", "nameserver   \n", ""},
    {"comments and other keywords", "# nameserver 1.1.1.1\n; x\nsortlist 1.2.3.4\n\n", ""},
    {"long first word", "nameserverxxxxxxxxxxxxxxxxxxx 1.1.1.1\nnameserver 1.1.1.2\n", "ns 1.1.1.2;"},
};

TEST(ResolvconfParserTest, LineForms)
{
    for (const auto& row : rows)
        EXPECT_EQ(parse(row.input), row.want) << row.name;
}

// An input of n bytes is parsed n + 1 times: "nameserver\n" has 11 bytes and is cut at 0 to 11, 12
// runs in all. This shows that keyword, blanks, token and number state survive between two calls
// of feed.
TEST(ResolvconfParserTest, SplitAtEveryByteGivesTheSameReports)
{
    for (const auto& row : rows)
        for (std::size_t split = 0; split <= row.input.size(); ++split)
            EXPECT_EQ(parse(row.input, split), row.want) << row.name << " split at " << split;
}

class LoadConfigTest : public ::testing::Test {
protected:
    // Returns the path so that the call can stand inside load_config(). The stream is a temporary,
    // destroyed at the end of its statement, so the text is flushed and closed before the path is
    // handed out. A later call replaces the earlier text.
    std::string write(const std::string& text)
    {
        std::ofstream(path_) << text;
        return path_;
    }
    void TearDown() override { std::remove(path_.c_str()); }
    // The process id keeps test binaries that run side by side off each other's file.
    std::string path_ = "/tmp/ks_resolv_" + std::to_string(::getpid()) + ".conf";
    boost::asio::io_context io;
};

TEST_F(LoadConfigTest, ReadsAddressesAndOptions)
{
    // More than one read block, so lines cross block boundaries.
    std::string text = "search a.example b.example\n";
    // One padding line is 45 bytes, so the loop adds 4500 and the name-server lines start beyond
    // the fourth block of 1024.
    for (int i = 0; i < 100; ++i)
        text += "# padding line to cross the 1024-byte blocks\n";
    // The options stand on three lines because only the first option of a line is reported. Of the
    // five addresses, "[::1]" and "abc" pass the parser but do not convert, which leaves three.
    text += "nameserver 192.0.2.9\nnameserver [::1]\nnameserver abc\nnameserver fe80::1%2\n"
            "nameserver 192.0.2.9\noptions attempts:2\noptions timeout:1\noptions ndots:3\n";
    const resolver_config_t config = ks::dns::load_config(write(text));
    // An assertion rather than an expectation, because the next lines index the list.
    ASSERT_EQ(config.nameservers.size(), 3u) << "unconvertible addresses dropped, duplicates kept";
    EXPECT_EQ(config.nameservers[0].to_string(), "192.0.2.9");
    EXPECT_EQ(config.nameservers[1].to_v6().scope_id(), 2u);
    EXPECT_EQ(config.nameservers[2].to_string(), "192.0.2.9");
    EXPECT_EQ(config.search, (std::vector<std::string>{"a.example", "b.example"}));
    EXPECT_EQ(config.attempts, 2u);
    EXPECT_EQ(config.timeout, 1u);
    EXPECT_EQ(config.ndots, 3u);
}

// A time-out of 0 would fail every look-up at once; time-outs and attempts
// are bounded as the C library bounds them (30 s, 5). The parser still
// reports what is written.
TEST_F(LoadConfigTest, TimeoutAndAttemptsAreBounded)
{
    // Hides the row_t and rows of the parser tests inside this function.
    struct row_t {
        const char* options;
        std::uint32_t timeout;
        std::uint32_t attempts;
    } rows[] = {
        {"options timeout:0\noptions attempts:0\n", 1, 0},
        {"options timeout:1\noptions attempts:5\n", 1, 5},
        {"options timeout:30\noptions attempts:6\n", 30, 5},
        {"options timeout:31\noptions attempts:1\n", 30, 1},
        {"options timeout:4294967295\noptions attempts:4294967295\n", 30, 5},
    };
    // Each pair of values is checked twice: in the loaded configuration and in the settings the
    // resolver passes to its query manager. A time-out of 0 is raised to 1, while 0 attempts stay
    // 0; 4294967295 is the largest 32-bit value and comes down to 30 and 5.
    for (const auto& row : rows) {
        // The name-server line is there because load_config() throws when no address is
        // configured, which would hide the options under test.
        const resolver_config_t config =
            ks::dns::load_config(write(std::string("nameserver 192.0.2.1\n") + row.options));
        EXPECT_EQ(config.timeout, row.timeout) << row.options;
        EXPECT_EQ(config.attempts, row.attempts) << row.options;

        ks::dns::resolver_t resolver(io);
        resolver.set_config(config);
        // The one configured time-out sets both the UDP and the TCP limit.
        EXPECT_EQ(resolver.query_manager()->get_settings().udp_timeout, std::int64_t(row.timeout)) << row.options;
        EXPECT_EQ(resolver.query_manager()->get_settings().tcp_timeout, std::int64_t(row.timeout)) << row.options;
        EXPECT_EQ(resolver.query_manager()->get_settings().attempts, row.attempts) << row.options;
    }
}

TEST_F(LoadConfigTest, Errors)
{
    struct case_t {
        const char* name;
        std::string path;
        std::string want;
    } cases[] = {
        {"comments only", write("# nothing\n"), path_ + ": No nameservers configured"},
        {"abc", write("nameserver abc\n"), path_ + ": No nameservers configured"},
        {"1.2.3", write("nameserver 1.2.3\n"), path_ + ": No nameservers configured"},
        {"missing file", "/nonexistent/resolv.conf", "Cannot open /nonexistent/resolv.conf: No such file or directory"},
        {"empty path", "", "Cannot open : No such file or directory"},
        {"directory", "/tmp", "Cannot read /tmp: Is a directory"},
    };
    for (const auto& c : cases) {
        try {
            // Returning normally is a failure here. An exception not derived from
            // std::runtime_error would pass the handler below and be reported by the test
            // framework.
            ks::dns::load_config(c.path);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const std::runtime_error& e) {
            // Only the start of the message is compared, so text following the expected part does
            // not matter. A message shorter than the expected text still fails, since substr()
            // stops at its end.
            EXPECT_EQ(std::string(e.what()).substr(0, c.want.size()), c.want) << c.name << ": got " << e.what();
        }
    }
}

}  // namespace
