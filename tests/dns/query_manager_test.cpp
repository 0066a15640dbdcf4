// The DNS transport against scripted name servers in the test's own loop:
// answer matching (RFC 5452), re-sends, fail-over, truncation and TCP,
// misbehaving servers, disabled families, cancel.
#include "dns/client/query_manager.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "tests/dns/dns_test_support.hpp"

namespace {

using namespace zx::dns;
using namespace zx::dns::client;
using dns_test::answer_to;
using dns_test::fake_server_t;
using dns_test::wire;
using namespace std::chrono_literals;
using endpoint_t = boost::asio::ip::udp::endpoint;

// What a handler was told. The flag is what run_until() waits on, while the count shows a handler
// that ran twice, which the flag alone would hide.
struct outcome_t {
    bool done = false;
    int calls = 0;
    boost::system::error_code ec;
    std::shared_ptr<query_t> query;
};

// The handler keeps a reference to the outcome, so the outcome must stay in place until the query
// has ended. A later call overwrites the code and the query of an earlier one and raises the
// count.
query_handler_t recorder(outcome_t& out)
{
    return [&out](const std::shared_ptr<query_t>& q, const boost::system::error_code& ec) {
        ++out.calls;
        out.done = true;
        out.ec = ec;
        out.query = q;
    };
}

std::vector<rrecord_t> one_a(const message_t& request, const char* address = "192.0.2.1")
{
    // The owner name is taken from the first question, so the request must have one.
    return {dns_test::record(request.questions.front().name, rtype::a, dns_test::a(address))};
}

settings_t quick()
{
    settings_t s;
    // One attempt means one re-send: a silent UDP server is sent the query twice and given up
    // after 2 * 1 s. The tests' waiting limits are chosen around these values.
    s.attempts = 1;
    s.udp_timeout = 1;
    s.tcp_timeout = 2;
    s.connect_timeout = 2;
    return s;
}

std::string first_address(const outcome_t& out)
{
    // Returns words instead of failing, so that a comparison with the expected address prints what
    // was found. Only the first answer record is looked at; one with null data or data of another
    // class gives "not A".
    if (!out.query || out.query->answer.answers.empty())
        return "none";
    auto* a = dynamic_cast<const a_rrdata_t*>(out.query->answer.answers.front().data.get());
    return a ? a->address.to_string() : "not A";
}

class QueryManagerTest : public ::testing::Test {
protected:
    // Declared before the manager, so it is destroyed after it. Handlers run only while a test
    // runs this loop, on the test's own thread, which is why the counters and outcomes need no
    // locks.
    boost::asio::io_context io;
    std::shared_ptr<query_manager_t> manager = query_manager_t::create(io, quick());
};

// Each spoof arrives before the real answer; only the real one is taken.
TEST_F(QueryManagerTest, SpoofedAnswersAreIgnored)
{
    enum spoof_t { wrong_id, wrong_port, wrong_address, wrong_question, not_a_response, too_short };
    struct row_t {
        const char* name;
        spoof_t spoof;
    } rows[] = {{"wrong id", wrong_id},
                {"wrong port", wrong_port},
                {"wrong address", wrong_address},
                {"wrong question", wrong_question},
                {"not a response", not_a_response},
                {"one byte", too_short}};
    for (const auto& row : rows) {
        // The script needs the server to send from another socket, but it is written before the
        // server exists. The pointer is filled in below, before the loop runs and the script can
        // be called.
        fake_server_t* self = nullptr;
        fake_server_t server(io, [&](const message_t& request) {
            // The fake has an address of its own, so if one were accepted the check on the first
            // address would show it.
            message_t fake = answer_to(request, 0, one_a(request, "203.0.113.66"));
            fake_server_t::reply_t out;
            switch (row.spoof) {
            case wrong_id:
                // The cast wraps 65535 + 1 to 0, so the id differs from the request's for each
                // possible id.
                fake.id = static_cast<std::uint16_t>(request.id + 1);
                out.push_back(wire(fake));
                break;
            case wrong_port:
                // Sent from inside the script, before the real answer is even returned to the
                // server.
                self->send_from_other(wire(fake));
                break;
            case wrong_address:
                self->send_from_other(wire(fake), "127.0.0.2");
                break;
            case wrong_question:
                // The id, address and port are all right here, so the question alone must rule the
                // datagram out.
                fake.questions.front().name = "other.example.";
                out.push_back(wire(fake));
                break;
            case not_a_response:
                fake.type = zx::dns::request;
                out.push_back(wire(fake));
                break;
            case too_short:
                // One byte cannot hold the two-byte id, so there is nothing to match on.
                out.push_back({0x01});
                break;
            }
            out.push_back(wire(answer_to(request, 0, one_a(request))));
            return out;
        });
        self = &server;
        outcome_t out;
        manager->async_query(server.endpoint(), query_t::create("Spoof.Example", rtype::a, rclass::in, flag::rd),
                             recorder(out));
        ASSERT_TRUE(dns_test::run_until(io, out.done, 3s)) << row.name;
        EXPECT_FALSE(out.ec) << row.name << ": got " << out.ec.message();
        EXPECT_EQ(first_address(out), "192.0.2.1") << row.name;
        // A second call would mean that the spoof and the real answer were both delivered.
        EXPECT_EQ(out.calls, 1) << row.name;
    }
}

TEST_F(QueryManagerTest, SilentServerIsAskedAgainThenTheNextOne)
{
    fake_server_t silent(
        io, [](const message_t&) { return fake_server_t::reply_t{}; }, nullptr, "127.1.53.1");
    fake_server_t good(
        io, [](const message_t& r) { return fake_server_t::reply_t{wire(answer_to(r, 0, one_a(r)))}; }, nullptr,
        "127.1.53.2");
    auto set = ns_set_t::create();
    set->add(good.endpoint());
    set->add(silent.endpoint());
    outcome_t out;
    const auto start = std::chrono::steady_clock::now();
    manager->async_query(set, query_t::create("silent.example", rtype::a, rclass::in, flag::rd), recorder(out));
    ASSERT_TRUE(dns_test::run_until(io, out.done, 5s));
    EXPECT_FALSE(out.ec) << out.ec.message();
    EXPECT_EQ(first_address(out), "192.0.2.1");
    // An ASSERT, since the lines below index the first two entries of the recorded ids and
    // sources.
    ASSERT_EQ(silent.udp_requests, 2) << "attempts 1: two sends";
    EXPECT_EQ(silent.ids[0], silent.ids[1]) << "a re-send keeps its id";
    EXPECT_EQ(silent.sources[0], silent.sources[1]) << "and its source port";
    // Two sends of 1 s each must pass before the next server is asked. The limit is 100 ms below
    // those 2 s to allow for timer slack.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);

    // Alone, the silent server times out.
    outcome_t alone;
    manager->async_query(silent.endpoint(), query_t::create("silent.example", rtype::a, rclass::in, flag::rd),
                         recorder(alone));
    ASSERT_TRUE(dns_test::run_until(io, alone.done, 5s));
    // Equality of error codes covers the category as well as the number, so the same errno value
    // in another category would not pass.
    EXPECT_EQ(alone.ec, boost::system::error_code(ETIMEDOUT, boost::system::system_category()));
}

TEST_F(QueryManagerTest, ResponseCodesAcrossASet)
{
    // As the C library does, a server that fails, refuses or cannot answer
    // the query leaves it to the next; the last one's code reaches the caller.
    struct row_t {
        const char* name;
        rcode_t first;
        rcode_t second;
        // How many queries the second server must have received: 0 shows that the first server's
        // answer ended the query.
        int second_asked;
        rcode_t want;
    } rows[] = {
        // The query moves on.
        {"SERVFAIL moves on", 2, 0, 1, 0},
        {"REFUSED moves on", 5, 0, 1, 0},
        {"NOTIMP moves on", 4, 0, 1, 0},
        {"REFUSED by both", 5, 5, 1, 5},
        // The server's answer ends it.
        {"NXDOMAIN ends", 3, 0, 0, 3},
        {"FORMERR ends", 1, 0, 0, 1},
    };
    // Both servers are made anew for each row at the same two addresses, so their counters start
    // at 0 and the first one always sorts ahead of the second.
    for (const auto& row : rows) {
        fake_server_t first(
            io, [&](const message_t& r) { return fake_server_t::reply_t{wire(answer_to(r, row.first))}; }, nullptr,
            "127.1.53.1");
        fake_server_t second(
            io,
            [&](const message_t& r) {
                // Code 0 comes with an address record and any other code with none.
                return fake_server_t::reply_t{wire(row.second ? answer_to(r, row.second) : answer_to(r, 0, one_a(r)))};
            },
            nullptr, "127.1.53.2");
        auto set = ns_set_t::create();
        set->add(first.endpoint());
        set->add(second.endpoint());
        outcome_t out;
        manager->async_query(set, query_t::create("codes.example", rtype::a, rclass::in, flag::rd), recorder(out));
        ASSERT_TRUE(dns_test::run_until(io, out.done, 3s)) << row.name;
        // Code 0 becomes an error code that means success, so one comparison serves the rows that
        // succeed and those that fail.
        EXPECT_EQ(out.ec, make_error_code(row.want)) << row.name << ": got " << out.ec.message();
        EXPECT_EQ(second.udp_requests, row.second_asked) << row.name;
    }
}

TEST_F(QueryManagerTest, TruncatedAnswerIsAskedAgainOverTcp)
{
    // The UDP script: TC set and no records, so the number of answers tells which transport the
    // delivered message came from.
    auto truncated = [](const message_t& r) {
        message_t m = answer_to(r);
        m.flags |= flag::tc;
        return fake_server_t::reply_t{wire(m)};
    };
    // The TCP script. 100 records of at least 16 bytes each make more than 1600 bytes, well over
    // the 512 of a plain UDP answer.
    auto full = [](const message_t& r) {
        std::vector<rrecord_t> many;
        for (int i = 0; i < 100; ++i)
            many.push_back(dns_test::record(r.questions.front().name, rtype::a, dns_test::a("192.0.2.1")));
        return fake_server_t::reply_t{wire(answer_to(r, 0, many))};
    };
    // With the setting off, the truncated message itself is delivered as a success, with TC still
    // set and no records, and the caller has to look at the flag.
    for (bool tcp : {true, false}) {
        fake_server_t server(io, truncated, full);
        settings_t s = quick();
        s.tcp_on_truncation = tcp;
        // The same manager serves both rounds, so this also shows that changed settings hold for
        // the queries that follow.
        manager->set_settings(s);
        outcome_t out;
        manager->async_query(server.endpoint(), query_t::create("big.example", rtype::a, rclass::in, flag::rd),
                             recorder(out));
        ASSERT_TRUE(dns_test::run_until(io, out.done, 3s));
        EXPECT_FALSE(out.ec) << out.ec.message();
        EXPECT_EQ(out.query->answer.answers.size(), tcp ? 100u : 0u) << (tcp ? "over TCP" : "TC kept");
        EXPECT_EQ(bool(out.query->answer.flags & flag::tc), !tcp);
        EXPECT_EQ(server.tcp_requests, tcp ? 1 : 0);
    }
}

TEST_F(QueryManagerTest, TcpPipelinesAndMatchesById)
{
    std::vector<message_t> held;
    // Holding the first answer back proves the pipelining: a manager that waited for it before
    // sending the second query would get nothing, and the test would fail after 100 * 30 ms.
    fake_server_t server(io, nullptr, [&](const message_t& r) {
        // Answer both only once the second request is in, in reverse order.
        held.push_back(r);
        fake_server_t::reply_t out;
        if (held.size() == 2)
            for (auto it = held.rbegin(); it != held.rend(); ++it)
                out.push_back(wire(answer_to(*it, 0, one_a(*it, it == held.rbegin() ? "192.0.2.2" : "192.0.2.1"))));
        return out;
    });
    outcome_t a, b;
    manager->async_tcp_query(server.endpoint(), query_t::create("one.example", rtype::a, rclass::in, 0), recorder(a));
    manager->async_tcp_query(server.endpoint(), query_t::create("two.example", rtype::a, rclass::in, 0), recorder(b));
    bool both = false;
    auto check = [&] { both = a.done && b.done; };
    // run_until() watches a single flag, so the loop is driven by hand for two. The restart is
    // needed because an io_context that has run out of work stays stopped and later runs would
    // return at once.
    for (int i = 0; i < 100 && !both; ++i) {
        io.restart();
        io.run_for(30ms);
        check();
    }
    ASSERT_TRUE(both);
    EXPECT_FALSE(a.ec);
    EXPECT_FALSE(b.ec);
    // The second request is answered first, with 192.0.2.2. Matching by order of arrival would
    // swap the two addresses.
    EXPECT_EQ(first_address(a), "192.0.2.1");
    EXPECT_EQ(first_address(b), "192.0.2.2");
    EXPECT_EQ(server.tcp_connections, 1) << "one connection carries both";
}

// The server closes the connection after each answer, as servers do with
// connections they think idle: a query that meets the closed connection is
// sent again on a fresh one instead of failing.
TEST_F(QueryManagerTest, TcpConnectionsTheServerClosedAreReplaced)
{
    struct row_t {
        const char* name;
        int queries;
        bool at_once;  // all sent before the first answer, else each after the one before
    } rows[] = {{"one after the other", 3, false}, {"two sent together", 2, true}};
    for (const auto& row : rows) {
        fake_server_t server(io, nullptr, [](const message_t& r) {
            // The empty entry after the answer makes the fake server close the connection.
            return fake_server_t::reply_t{wire(answer_to(r, 0, one_a(r))), bytes_t{}};
        });
        // Sized once and never grown, because the handlers hold references to the elements.
        std::vector<outcome_t> out(static_cast<std::size_t>(row.queries));
        auto ask = [&](outcome_t& o) {
            manager->async_tcp_query(server.endpoint(), query_t::create("closing.example", rtype::a, rclass::in, 0),
                                     recorder(o));
        };
        for (auto& o : out) {
            ask(o);
            // With both sent together the loop does not run between the two calls, so the second
            // query is already under way when the server answers the first and closes.
            if (!row.at_once) {
                ASSERT_TRUE(dns_test::run_until(io, o.done, 4s)) << row.name;
            }
        }
        for (auto& o : out) {
            ASSERT_TRUE(dns_test::run_until(io, o.done, 4s)) << row.name;
            EXPECT_FALSE(o.ec) << row.name << ": got " << o.ec.message();
            EXPECT_EQ(first_address(o), "192.0.2.1") << row.name;
            EXPECT_EQ(o.calls, 1) << row.name;
        }
        // For two sent together: the first answer uses up connection one, and the other query is
        // sent again on connection two. The server has then read two requests in all, not three.
        EXPECT_EQ(server.tcp_connections, row.queries) << row.name << ": one fresh connection per answer";
        EXPECT_EQ(server.tcp_requests, row.queries) << row.name;
        manager->cancel();
    }
}

// An answer that cannot be used is the server's failure: a format error
// would read as the server's word on the name.
TEST_F(QueryManagerTest, MisbehavingTcpServers)
{
    // Code 2 is SERVFAIL. Unlike a UDP datagram, which is dropped while the query waits on, a bad
    // answer on the query's own TCP connection ends the query.
    const auto server_failure = make_error_code(2);
    struct row_t {
        const char* name;
        std::function<fake_server_t::reply_t(const message_t&)> script;
        boost::system::error_code want;
        // When set, the server sends the script's bytes as they are, without the two-byte length
        // that goes before a DNS message on TCP.
        bool unframed = false;
    } rows[] = {
        {"unknown id",
         [](const message_t& r) {
             message_t m = answer_to(r);
             // XOR with a value other than zero changes every id, so this can never match the
             // query by chance.
             m.id = static_cast<std::uint16_t>(r.id ^ 0x5555);
             return fake_server_t::reply_t{wire(m)};
         },
         server_failure},
        {"closes mid-answer", [](const message_t&) { return fake_server_t::reply_t{bytes_t{}}; },
         boost::asio::error::eof},
        {"trailing bytes",
         [](const message_t& r) {
             bytes_t w = wire(answer_to(r, 0, one_a(r)));
             // The message before this byte is whole and correct; the surplus byte alone makes it
             // unusable.
             w.push_back(0);
             return fake_server_t::reply_t{w};
         },
         server_failure},
        {"another question",
         [](const message_t& r) {
             message_t m = answer_to(r, 0, one_a(r));
             m.questions.front().name = "other.example.";
             return fake_server_t::reply_t{wire(m)};
         },
         server_failure},
        {"answer of one byte", [](const message_t&) { return fake_server_t::reply_t{bytes_t{0x42}}; }, server_failure},
        {"answer of length 0",
         [](const message_t&) {
             // These two bytes are the length field itself, announcing a message of 0 bytes, which
             // is why the row is marked unframed.
             return fake_server_t::reply_t{bytes_t{0, 0}};
         },
         server_failure, true},
        {"silent", [](const message_t&) { return fake_server_t::reply_t{}; },
         boost::system::error_code(ETIMEDOUT, boost::system::system_category())},
    };
    for (const auto& row : rows) {
        fake_server_t server(io, nullptr, row.script);
        server.tcp_unframed = row.unframed;
        outcome_t out;
        manager->async_tcp_query(server.endpoint(), query_t::create("tcp.example", rtype::a, rclass::in, 0),
                                 recorder(out));
        // The silent row needs the longest wait: it ends by the manager's own TCP time-out of 2 s,
        // within these 4 s.
        ASSERT_TRUE(dns_test::run_until(io, out.done, 4s)) << row.name;
        EXPECT_EQ(out.ec, row.want) << row.name << ": got " << out.ec.message();
        EXPECT_EQ(out.calls, 1) << row.name;
        EXPECT_EQ(server.tcp_connections, 1) << row.name << ": a connection that never answered is not tried again";
    }
}

// Datagrams with the query's id from the server's address and port that are
// no usable answer: a spoofer can send any of them ahead of the server.
struct undecodable_t {
    const char* name;
    // Built from the request, because the datagram must carry the id that the manager drew for
    // this query.
    std::function<bytes_t(const message_t& request)> datagram;
};

// The header and question of an answer to the request, announcing one
// answer record, followed by the given bytes.
bytes_t one_record_of(const message_t& request, std::initializer_list<std::uint8_t> record)
{
    // An answer without records, so its answer count is 0 until the next line changes it.
    bytes_t w = wire(answer_to(request));
    // Bytes 6 and 7 of the header hold the answer count, high byte first.
    w[7] = 1;
    w.insert(w.end(), record);
    return w;
}

const std::vector<undecodable_t>& undecodable_datagrams()
{
    // Static, so the rows outlive each test that uses them; the scripts of some servers keep
    // references to single rows.
    static const std::vector<undecodable_t> rows = {
        {"the id alone",
         [](const message_t& r) {
             // The id in network order, high byte first, and nothing more of the header.
             return bytes_t{static_cast<std::uint8_t>(r.id >> 8), static_cast<std::uint8_t>(r.id)};
         }},
        {"header without the question",
         [](const message_t& r) {
             bytes_t w = wire(answer_to(r));
             // 12 bytes is the whole header. Its question count still announces a question that is
             // no longer there.
             w.resize(12);
             return w;
         }},
        {"trailing bytes",
         [](const message_t& r) {
             bytes_t w = wire(answer_to(r, 0, one_a(r)));
             w.insert(w.end(), {1, 2, 3});
             return w;
         }},
        {"compression loop",
         [](const message_t& r) {
             // The size is the offset at which the appended record starts, so its name is a
             // pointer to itself. For bad.example that is 12 + 13 + 4 = 29. The offset has to fit
             // in one byte, so the question must stay short.
             const auto at = static_cast<std::uint8_t>(wire(answer_to(r)).size());
             return one_record_of(r, {0xC0, at, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 192, 0, 2, 1});
         }},
        {"pointer past the end",
         [](const message_t& r) {
             // Points to offset 0xF0, which is 240, in a message of 29 + 16 = 45 bytes.
             return one_record_of(r, {0xC0, 0xF0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 192, 0, 2, 1});
         }},
        {"label type 0x40",
         [](const message_t& r) {
             // The top two bits are 01, neither a length (00) nor a pointer (11). A decoder that
             // masked them off would read a label of one byte, "x", and find the rest in order, so
             // only a check of the label type catches it.
             return one_record_of(r, {0x41, 'x', 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 192, 0, 2, 1});
         }},
        {"RDLENGTH too short for an address",
         [](const message_t& r) {
             // The pointer to offset 12, the name in the question, is good. The length of 3 agrees
             // with the bytes that follow, but an IPv4 address needs 4.
             return one_record_of(r, {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 3, 192, 0, 2});
         }},
        {"RDLENGTH past the end",
         [](const message_t& r) {
             // Announces 40 bytes of data where 4 are left.
             return one_record_of(r, {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 40, 192, 0, 2, 1});
         }},
        {"owner name over 255 bytes",
         [](const message_t& r) {
             bytes_t w = wire(answer_to(r));
             w[7] = 1;
             // Five labels of 64 bytes with their length bytes, plus the root, make 321. Each
             // label has the permitted 63 characters, so only the limit on the whole name is
             // broken.
             for (int label = 0; label < 5; ++label) {
                 w.push_back(63);
                 w.insert(w.end(), 63, 'x');
             }
             // The first 0 is the root label that ends the name; a well-formed A record follows.
             w.insert(w.end(), {0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 192, 0, 2, 1});
             return w;
         }},
        {"answer count 65535",
         [](const message_t& r) {
             bytes_t w = wire(answer_to(r, 0, one_a(r)));
             // One record is present, so a decoder that trusts the count runs off the end looking
             // for the second.
             w[6] = w[7] = 0xFF;
             return w;
         }},
        {"cut short without TC",
         [](const message_t& r) {
             bytes_t w = wire(answer_to(r, 0, one_a(r)));
             // Leaves two of the four address bytes. TC is clear, so this must not be taken for a
             // truncated answer that is worth a TCP query.
             w.resize(w.size() - 2);
             return w;
         }},
        {"cut inside a record header",
         [](const message_t& r) {
             bytes_t w = wire(answer_to(r, 0, one_a(r)));
             // Takes off the address (4), its length (2) and the TTL (4), so the record ends after
             // its class.
             w.resize(w.size() - 10);
             return w;
         }},
    };
    return rows;
}

// Each datagram comes first, then the server's real answer: the real one is
// taken, as with a spoof (before, the first ended the query as a format
// error, which SPF read as "no record").
TEST_F(QueryManagerTest, UndecodableDatagramsAreIgnored)
{
    for (const auto& row : undecodable_datagrams()) {
        fake_server_t server(io, [&](const message_t& r) {
            return fake_server_t::reply_t{row.datagram(r), wire(answer_to(r, 0, one_a(r)))};
        });
        outcome_t out;
        manager->async_query(server.endpoint(), query_t::create("bad.example", rtype::a, rclass::in, 0), recorder(out));
        ASSERT_TRUE(dns_test::run_until(io, out.done, 3s)) << row.name;
        EXPECT_FALSE(out.ec) << row.name << ": got " << out.ec.message();
        EXPECT_EQ(first_address(out), "192.0.2.1") << row.name;
        EXPECT_EQ(out.calls, 1) << row.name;
        // The query keeps waiting on the socket and send it already has; the bad datagram does not
        // use up an attempt.
        EXPECT_EQ(server.udp_requests, 1) << row.name << ": no re-send";
    }
}

// A server that sends nothing else is silent: its query times out, and a
// set moves on to the next server. All rows run at once.
TEST_F(QueryManagerTest, AServerOfUndecodableAnswersTimesOut)
{
    settings_t s = quick();
    // No re-send: each query gives a server up after one wait of 1 s, which keeps the test short.
    s.attempts = 0;
    auto once = query_manager_t::create(io, s);
    fake_server_t good(
        io, [](const message_t& r) { return fake_server_t::reply_t{wire(answer_to(r, 0, one_a(r)))}; }, nullptr,
        "127.1.56.1");
    const auto& rows = undecodable_datagrams();
    std::vector<std::unique_ptr<fake_server_t>> bad;
    // Sized before the first query for the same reason as elsewhere: the handlers refer to the
    // elements.
    std::vector<outcome_t> alone(rows.size()), in_set(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto address = "127.1.55." + std::to_string(i + 1);
        bad.push_back(std::make_unique<fake_server_t>(
            io, [&row = rows[i]](const message_t& r) { return fake_server_t::reply_t{row.datagram(r)}; }, nullptr,
            address.c_str()));
        once->async_query(bad.back()->endpoint(), query_t::create("bad.example", rtype::a, rclass::in, 0),
                          recorder(alone[i]));
        auto set = ns_set_t::create();
        set->add(bad.back()->endpoint());
        set->add(good.endpoint());
        once->async_query(set, query_t::create("bad.example", rtype::a, rclass::in, 0), recorder(in_set[i]));
    }
    bool all = false;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!all && std::chrono::steady_clock::now() < end) {
        // Nothing inside the loop changes this flag, so the call just runs the loop for 50 ms
        // before all outcomes are looked at again.
        dns_test::run_until(io, all, 50ms);
        all = std::all_of(alone.begin(), alone.end(), [](const outcome_t& o) { return o.done; }) &&
              std::all_of(in_set.begin(), in_set.end(), [](const outcome_t& o) { return o.done; });
    }
    ASSERT_TRUE(all);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(alone[i].ec, boost::system::error_code(ETIMEDOUT, boost::system::system_category()))
            << rows[i].name << ": got " << alone[i].ec.message();
        EXPECT_FALSE(in_set[i].ec) << rows[i].name << ": the next server answers, got " << in_set[i].ec.message();
        EXPECT_EQ(first_address(in_set[i]), "192.0.2.1") << rows[i].name;
    }
}

TEST_F(QueryManagerTest, DisabledFamiliesAndEmptySets)
{
    fake_server_t good(io, [](const message_t& r) { return fake_server_t::reply_t{wire(answer_to(r, 0, one_a(r)))}; });
    // The manager has its default choice of families here, and a set with nothing but IPv6 servers
    // leaves it none to ask.
    auto v6_only = ns_set_t::create("::1", 53);
    v6_only->add("2001:db8::1", 53);
    outcome_t out;
    manager->async_query(v6_only, query_t::create("x.example", rtype::a, rclass::in, 0), recorder(out));
    // The handler has run before async_query() returned, while for an empty set it is posted. A
    // caller must be ready for both, so it must not hold state in the call that the handler would
    // upset.
    EXPECT_TRUE(out.done) << "fails inside the call";
    EXPECT_EQ(out.ec, boost::system::error_code(ENOPROTOOPT, boost::system::system_category()));

    // IPv4 sorts ahead of IPv6, so the good server is asked first; an address of a disabled family
    // beside it does not fail the query.
    auto mixed = ns_set_t::create("::1", 53);
    mixed->add(good.endpoint());
    outcome_t mixed_out;
    manager->async_query(mixed, query_t::create("x.example", rtype::a, rclass::in, 0), recorder(mixed_out));
    ASSERT_TRUE(dns_test::run_until(io, mixed_out.done, 3s));
    EXPECT_FALSE(mixed_out.ec);
    EXPECT_EQ(good.udp_requests, 1);

    outcome_t empty;
    manager->async_query(ns_set_t::create(), query_t::create("x.example", rtype::a, rclass::in, 0), recorder(empty));
    EXPECT_FALSE(empty.done) << "posted, never inside the call";
    ASSERT_TRUE(dns_test::run_until(io, empty.done, 1s));
    EXPECT_EQ(empty.ec, boost::system::error_code(EINVAL, boost::system::system_category()));
}

TEST_F(QueryManagerTest, BadNameFailsOnlyItsQuery)
{
    fake_server_t good(io, [](const message_t& r) { return fake_server_t::reply_t{wire(answer_to(r, 0, one_a(r)))}; });
    outcome_t bad, fine;
    // A label may have 63 characters, so 64 cannot be encoded. The next query has an empty label
    // between its dots. Both report to one outcome, whose count must reach 2.
    manager->async_query(good.endpoint(), query_t::create(std::string(64, 'x') + ".example", rtype::a, rclass::in, 0),
                         recorder(bad));
    manager->async_query(good.endpoint(), query_t::create("a..b", rtype::a, rclass::in, 0), recorder(bad));
    manager->async_query(good.endpoint(), query_t::create("fine.example", rtype::a, rclass::in, 0), recorder(fine));
    EXPECT_FALSE(bad.done) << "posted";
    ASSERT_TRUE(dns_test::run_until(io, fine.done, 3s));
    // The result is not checked here, since the count below tells more: the flag is set by the
    // first of the two calls already.
    dns_test::run_until(io, bad.done, 1s);
    EXPECT_EQ(bad.calls, 2);
    // The name fails on this side, before anything is sent, yet the caller sees the same format
    // error code as from a server.
    EXPECT_EQ(bad.ec, make_error_code(1));
    EXPECT_FALSE(fine.ec);
}

TEST_F(QueryManagerTest, CancelMovesASetQueryToTheNextServer)
{
    fake_server_t silent(
        io, [](const message_t&) { return fake_server_t::reply_t{}; }, nullptr, "127.1.53.1");
    fake_server_t good(
        io, [](const message_t& r) { return fake_server_t::reply_t{wire(answer_to(r, 0, one_a(r)))}; }, nullptr,
        "127.1.53.2");
    auto set = ns_set_t::create();
    set->add(silent.endpoint());
    set->add(good.endpoint());
    outcome_t out;
    manager->async_query(set, query_t::create("cancel.example", rtype::a, rclass::in, 0), recorder(out));
    // 100 ms lets the query reach the silent server first. The UDP time-out is 1 s, so an end
    // within 900 ms can only come from the cancel.
    boost::asio::steady_timer t(io, 100ms);
    t.async_wait([&](const boost::system::error_code&) { manager->cancel(); });
    ASSERT_TRUE(dns_test::run_until(io, out.done, 900ms)) << "ends before the silent server's time-out";
    EXPECT_FALSE(out.ec) << out.ec.message();
    // Cancelling ends the try at the current server, and the set treats that like any failed try.
    // One cancel() therefore does not end a query that has servers left.
    EXPECT_EQ(good.udp_requests, 1);
}

// The table settles at its limit plus one: a new server first takes the
// place of a closed connection, without closing anything; with none closed,
// one open connection chosen at random is closed and its place taken.
TEST_F(QueryManagerTest, TcpTableEvictsBeyondItsLimit)
{
    const std::size_t limit = quick().tcp_connections_per_family;
    auto answering = [](const message_t& r) { return fake_server_t::reply_t{wire(answer_to(r, 0, one_a(r)))}; };
    std::vector<std::unique_ptr<fake_server_t>> open;
    // One server more than the limit, each at its own address, so that each needs a connection of
    // its own.
    for (std::size_t i = 1; i <= limit + 1; ++i)
        open.push_back(
            std::make_unique<fake_server_t>(io, nullptr, answering, ("127.1.54." + std::to_string(i)).c_str()));
    auto ask = [&](const endpoint_t& endpoint) {
        outcome_t out;
        manager->async_tcp_query(endpoint, query_t::create("x.example", rtype::a, rclass::in, 0), recorder(out));
        // EXPECT and not ASSERT, because an ASSERT returns without a value and the lambda has to
        // return the outcome.
        EXPECT_TRUE(dns_test::run_until(io, out.done, 4s)) << endpoint;
        return out;
    };
    // Counts by what the servers saw, so a connection that the manager has just closed shows up
    // only after the loop has run.
    auto closed = [&] {
        int n = 0;
        for (const auto& server : open)
            n += server->tcp_closed_by_client;
        return n;
    };
    for (const auto& server : open)
        EXPECT_FALSE(ask(server->endpoint()).ec);
    ASSERT_EQ(manager->tcp_connections(false), limit + 1);
    // At the limit plus one nothing has been closed yet; the next new server is the first to need
    // a place.
    EXPECT_EQ(closed(), 0);

    // Nothing listens here: the connection is refused and its entry stays, closed.
    const endpoint_t refused_1(boost::asio::ip::make_address("127.1.54.100"), 9);
    EXPECT_TRUE(ask(refused_1).ec);
    bool one_closed = false;
    // The query to the refused server can end before the close reaches the other side, so the loop
    // runs on until one server notices it.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!one_closed && std::chrono::steady_clock::now() < end) {
        dns_test::run_until(io, one_closed, 20ms);
        one_closed = closed() >= 1;
    }
    ASSERT_TRUE(one_closed) << "an open connection was closed for the new server";
    EXPECT_EQ(manager->tcp_connections(false), limit + 1);

    // Each new refused server takes the place of the one before (the victim
    // is drawn at random, so several rounds tell the rule from luck).
    for (int i = 101; i <= 108; ++i) {
        EXPECT_TRUE(ask(endpoint_t(boost::asio::ip::make_address("127.1.54." + std::to_string(i)), 9)).ec);
        EXPECT_EQ(manager->tcp_connections(false), limit + 1);
    }
    // The closed entries made room: every connection left open still carries
    // its server's queries, and none other was closed.
    int kept = 0;
    for (const auto& server : open) {
        if (server->tcp_closed_by_client)
            continue;
        EXPECT_FALSE(ask(server->endpoint()).ec);
        // A count of 1 means that this query went over the connection opened at the start. A
        // server evicted by mistake would show 2.
        EXPECT_EQ(server->tcp_connections, 1) << server->endpoint() << " was not reconnected";
        ++kept;
    }
    // Of limit + 1 connections one was closed, for the first refused server. The last refused
    // server's closed entry brings the table back to limit + 1.
    EXPECT_EQ(kept, int(limit));
    EXPECT_EQ(closed(), 1);
    EXPECT_EQ(manager->tcp_connections(false), limit + 1);
}

// The kernel's ephemeral range, where it draws the ports of sockets bound to
// port 0.
std::pair<unsigned, unsigned> local_port_range()
{
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    // If the file cannot be read the range does not come out as low < high, and the test stops
    // there rather than compare ports with a false range.
    unsigned low = 0, high = 0;
    in >> low >> high;
    return {low, high};
}

TEST_F(QueryManagerTest, SourcePortsChange)
{
    const auto [low, high] = local_port_range();
    ASSERT_LT(low, high);
    fake_server_t server(io, [](const message_t& r) { return fake_server_t::reply_t{wire(answer_to(r))}; });

    // Sockets on many slots at once: one port each, from the kernel's range
    // and in no fixed sequence; a second pool does not repeat the first.
    auto pool_ports = [&](std::uint32_t slots) {
        settings_t s = quick();
        s.udp_sockets_per_family = slots;
        auto pool = query_manager_t::create(io, s);
        // The server is shared by all pools, so the sources of an earlier one are dropped first.
        server.sources.clear();
        long finished = 0;
        // As many queries as slots, sent without running the loop between them, so that each goes
        // out on a socket of its own.
        for (std::uint32_t i = 0; i < slots; ++i)
            pool->async_query(server.endpoint(), query_t::create("port.example", rtype::a, rclass::in, 0),
                              [&](const std::shared_ptr<query_t>&, const boost::system::error_code& ec) {
                                  EXPECT_FALSE(ec);
                                  ++finished;
                              });
        bool done = false;
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!done && std::chrono::steady_clock::now() < end) {
            dns_test::run_until(io, done, 20ms);
            done = finished == slots;
        }
        EXPECT_TRUE(done);
        // The counter and the flag live in this call, so nothing of the pool may still be pending
        // when it returns.
        pool->cancel();
        std::vector<unsigned> ports;
        for (const auto& source : server.sources)
            ports.push_back(source.port());
        return ports;
    };
    const auto first = pool_ports(64);
    ASSERT_EQ(first.size(), 64u);
    std::set<unsigned> steps;
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_GE(first[i], low) << "port " << first[i] << " below the kernel's range";
        EXPECT_LE(first[i], high) << "port " << first[i] << " above the kernel's range";
        // The mask keeps a step downwards in range: from 40000 to 39990 gives 65526. Ports handed
        // out in a fixed sequence would leave one value or few, random ones nearly 63.
        if (i)
            steps.insert((first[i] - first[i - 1]) & 0xFFFF);
    }
    EXPECT_EQ(std::set<unsigned>(first.begin(), first.end()).size(), 64u);
    EXPECT_GT(steps.size(), 32u) << "ports follow a fixed step";
    const auto second = pool_ports(64);
    std::set<unsigned> again;
    for (unsigned port : second)
        if (std::find(first.begin(), first.end(), port) != first.end())
            again.insert(port);
    // A few ports may repeat by chance. With Linux's usual range of about 28000 ports, 64 * 64 /
    // 28000 gives well under one on average, so 8 is far from luck.
    EXPECT_LT(again.size(), 8u) << "a new pool repeats the ports of the one before";

    // One slot: the socket serves its share, then a new one takes over.
    settings_t s = quick();
    s.udp_sockets_per_family = 1;
    auto one_slot = query_manager_t::create(io, s);
    server.sources.clear();
    server.ids.clear();
    long finished = 0;
    // Each handler sends the next query, so one is in flight at a time and the sources are
    // recorded in order. The function refers to itself, so it must live until the last handler has
    // run.
    std::function<void()> next = [&] {
        one_slot->async_query(server.endpoint(), query_t::create("port.example", rtype::a, rclass::in, 0),
                              [&](const std::shared_ptr<query_t>&, const boost::system::error_code& ec) {
                                  EXPECT_FALSE(ec);
                                  // The first call is made from outside, and each end but the last
                                  // adds one, so the total is the socket's share plus one.
                                  if (++finished < long(udp_queries_per_socket) + 1)
                                      next();
                              });
    };
    next();
    bool done = false;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!done && std::chrono::steady_clock::now() < end) {
        dns_test::run_until(io, done, 20ms);
        done = finished == long(udp_queries_per_socket) + 1;
    }
    ASSERT_TRUE(done);
    std::set<unsigned short> ports;
    // The query after the share is left out here; it is the last entry and is compared with the
    // first below.
    for (std::size_t i = 0; i < udp_queries_per_socket; ++i)
        ports.insert(server.sources[i].port());
    EXPECT_EQ(ports.size(), 1u) << "one socket serves its share";
    EXPECT_NE(server.sources.back().port(), server.sources.front().port()) << "then a new port";
    EXPECT_GE(server.sources.back().port(), low);
    EXPECT_LE(server.sources.back().port(), high);
    std::set<std::uint16_t> ids(server.ids.begin(), server.ids.end());
    // Random 16-bit ids repeat now and then, so the check allows for a tenth of them instead of
    // asking for none.
    EXPECT_GT(ids.size(), udp_queries_per_socket * 9 / 10) << "ids are random, with few repeats";
}

// A socket replaced after its share of queries still waits for the ones it
// carries: abandon() drops them with the rest, their handlers uncalled and
// released, and cancel() ends them at once, not at their time-out.
TEST_F(QueryManagerTest, RetiredSocketsAreAbandonedAndCancelled)
{
    fake_server_t server(io, [](const message_t& r) {
        // Only this name stays unanswered, so its query remains on the first socket while the
        // others use up the share.
        if (dname_equal(r.questions.front().name, "quiet.example"))
            return fake_server_t::reply_t{};
        return fake_server_t::reply_t{wire(answer_to(r, 0, one_a(r)))};
    });
    for (const bool abandon : {true, false}) {
        settings_t s = quick();
        s.udp_sockets_per_family = 1;
        s.attempts = 0;
        // 600 s is far longer than the test waits anywhere, so the quiet query cannot end by its
        // time-out and pass for one that was cancelled.
        s.udp_timeout = 600;
        auto manager = query_manager_t::create(io, s);
        outcome_t quiet;
        // A token to observe the handler's lifetime: once the test gives up its own copy, the one
        // captured by the handler is the last, and the weak pointer expires when the handler is
        // destroyed.
        auto held = std::make_shared<int>(0);
        const std::weak_ptr<int> handler_state = held;
        manager->async_query(server.endpoint(), query_t::create("quiet.example", rtype::a, rclass::in, 0),
                             [&quiet, held](const std::shared_ptr<query_t>& q, const boost::system::error_code& ec) {
                                 recorder(quiet)(q, ec);
                             });
        held.reset();
        // The rest of the socket's share, answered, then one more on a new socket.
        long finished = 0;
        // The quiet query has taken one place of the share. Of these, all but the last fill the
        // rest, and the last one needs a new socket.
        const long more = long(udp_queries_per_socket);
        std::function<void()> next = [&] {
            manager->async_query(server.endpoint(), query_t::create("port.example", rtype::a, rclass::in, 0),
                                 [&](const std::shared_ptr<query_t>&, const boost::system::error_code& ec) {
                                     EXPECT_FALSE(ec);
                                     if (++finished < more)
                                         next();
                                 });
        };
        next();
        bool done = false;
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (!done && std::chrono::steady_clock::now() < end) {
            dns_test::run_until(io, done, 20ms);
            done = finished == more;
        }
        ASSERT_TRUE(done);
        ASSERT_FALSE(quiet.done);
        // The quiet query plus the others, each sent once. A re-send would shift the entries
        // compared on the next line.
        ASSERT_EQ(server.sources.size(), std::size_t(udp_queries_per_socket) + 1);
        ASSERT_NE(server.sources.back().port(), server.sources.front().port()) << "the first socket was retired";
        if (abandon) {
            manager->abandon();
            // Checked before the loop runs again: abandon() has to release the handlers itself,
            // not by work it posts.
            EXPECT_TRUE(handler_state.expired()) << "the retired socket's query outlived abandon()";
            // Runs whatever is still queued, so that a handler called late would be seen.
            io.restart();
            io.poll();
            EXPECT_FALSE(quiet.done);
        } else {
            manager->cancel();
            EXPECT_TRUE(dns_test::run_until(io, quiet.done, 5s)) << "the retired socket's query waits for its time-out";
            EXPECT_TRUE(quiet.ec) << "cancelled";
        }
        // The server serves both rounds, and the size and the first port checked above count from
        // an empty list.
        server.sources.clear();
    }
}

TEST(NsSetTest, OrderAndGlue)
{
    auto set = ns_set_t::create();
    set->add("192.0.2.10", 53);
    set->add("2001:db8::1", 53);
    set->add("192.0.2.9", 53);
    set->add("192.0.2.9", 53);
    std::vector<std::string> order;
    for (const auto& e : *set)
        order.push_back(e.address().to_string());
    EXPECT_EQ(order, (std::vector<std::string>{"192.0.2.9", "192.0.2.10", "2001:db8::1"}));
    EXPECT_THROW(set->add("not an address", 53), boost::system::system_error);

    auto aaaa = std::make_shared<aaaa_rrdata_t>();
    aaaa->address = boost::asio::ip::make_address_v6("2001:db8::53");
    // The first three belong to ns1.example, whatever their case or final dot, and both address
    // types count. The fourth is another server's address and must stay out.
    const std::vector<rrecord_t> glue = {
        dns_test::record("NS1.example.", rtype::a, dns_test::a("192.0.2.53")),
        dns_test::record("ns1.example", rtype::a, dns_test::a("192.0.2.54")),
        dns_test::record("ns1.example", rtype::aaaa, aaaa),
        dns_test::record("ns2.example", rtype::a, dns_test::a("192.0.2.99")),
    };
    auto g = ns_set_t::create();
    EXPECT_EQ(g->add("ns1.example.", glue), 3u);
    EXPECT_EQ(g->size(), 3u);
    // The call with glue was given no port, and the endpoints have port 53.
    EXPECT_TRUE(g->contains(endpoint_t(boost::asio::ip::make_address("192.0.2.54"), 53)));
}

TEST(QueryTest, AnswerHelpers)
{
    auto q = query_t::create("a.b.example", rtype::a, rclass::in, flag::rd);
    q->answer.answers = {
        dns_test::record("A.b.example.", rtype::cname, dns_test::named<cname_rrdata_t>("t1.example.")),
        dns_test::record("t1.example.", rtype::cname, dns_test::named<cname_rrdata_t>("t2.example.")),
        dns_test::record("t2.example.", rtype::a, dns_test::a("192.0.2.7")),
        dns_test::record("other.example.", rtype::a, dns_test::a("192.0.2.8")),
        dns_test::record("xb.example.", rtype::dname, dns_test::named<dname_rrdata_t>("no.")),
        dns_test::record("b.example.", rtype::dname, dns_test::named<dname_rrdata_t>("c.test.")),
    };
    // The query's name has neither the capital nor the final dot, so owner names are compared as
    // DNS names, not as strings.
    EXPECT_EQ(get_cname_rrecord(q)->name, "A.b.example.");
    // From a.b.example to t1.example. to t2.example., which has no alias of its own and so is the
    // target.
    EXPECT_EQ(get_target_name(q), "t2.example.") << "the chain inside the answer is followed";
    // The DNAME applies because b.example. makes up the last whole labels of a.b.example. The
    // other DNAME comes earlier in the list and has to be passed over.
    EXPECT_EQ(get_dname_rrecord(q)->name, "b.example.") << "xb.example is no label boundary";
    std::vector<std::string> seen;
    for_each_answer(q, [&](const rrecord_t& r, bool&) { seen.push_back(r.name); });
    // Only records of the type asked for at the end of the chain are visited: the aliases are
    // skipped, and so is the address of other.example.
    EXPECT_EQ(seen, (std::vector<std::string>{"t2.example."}));

    // A chain that loops ends at the bound.
    auto loop = query_t::create("l1.example", rtype::a, rclass::in, 0);
    loop->answer.answers = {
        dns_test::record("l1.example.", rtype::cname, dns_test::named<cname_rrdata_t>("l2.example.")),
        dns_test::record("l2.example.", rtype::cname, dns_test::named<cname_rrdata_t>("l1.example.")),
    };
    // No particular name is expected from a loop, only that the call returns with one.
    EXPECT_FALSE(get_target_name(loop).empty());
}

}  // namespace
