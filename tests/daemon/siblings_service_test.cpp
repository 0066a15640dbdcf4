// The services of the scanning daemon, the anti-spam engine, the URL-category
// and look-up daemons: each link asks quorad with its own request and connects
// to the path given; failures and silence reach the client; the scan and
// anti-spam states follow the clients; and the script-side operations over
// the clients (spam scans, virus scans, cures) complete, fail and cancel.
#include "daemon/antispam.hpp"
#include "daemon/lirvex.hpp"
#include "daemon/ostrav.hpp"
#include "daemon/script_clients.hpp"
#include "daemon/selvad.hpp"
#include "daemon/quorad/tie.hpp"

#include "tests/clients/sibling_peer.hpp"

#include "foundation/asio_stream_socket_wrapper.hpp"

#include "antispam_client_ipc.pb.h"
#include "error.pb.h"
#include "quorad_kestrad_ipc.pb.h"

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

namespace {

using local = boost::asio::local::stream_protocol;
namespace fs = boost::filesystem;
using namespace std::chrono_literals;

// Drops the tie's errors: the tests look at what reaches the client's callback instead.
struct null_delegate_t : ks::quorad::tie_t::delegate_t {
    void on_error(std::exception_ptr) override {}
};

// The test plays quorad itself: it holds the far end of the tie's socket pair, reads requests from
// it and writes answers to it, while the daemons are listening sockets in a temporary directory.
// The far end uses blocking calls, so the loop must have done its part before a request is read.
class SiblingServicesTest : public ::testing::Test {
protected:
    SiblingServicesTest() : dir(fs::temp_directory_path() / fs::unique_path("ks-siblings-%%%%%%")), ours(io), quorad(io)
    {
        fs::create_directories(dir);
        boost::asio::local::connect_pair(ours, quorad);
        tie = std::make_unique<ks::quorad::tie_t>(
            io, std::make_unique<ks::util::local_stream_socket_t>(std::move(ours)), delegate);
    }
    ~SiblingServicesTest() override
    {
        tie.reset();
        fs::remove_all(dir);
    }
    void answer(zx::Quorad2KestradMessage::MessageTag tag, const std::string& path)
    {
        zx::Quorad2KestradMessage m;
        m.set_tag(tag);
        m.set_socket_path(path);
        const std::string bytes = m.SerializeAsString();
        const std::uint32_t n = bytes.size();
        boost::asio::write(quorad, boost::asio::buffer(&n, 4));
        boost::asio::write(quorad, boost::asio::buffer(bytes));
    }
    // Blocks until a whole request has arrived. Nothing drives the loop meanwhile, so call it only
    // after settle() has let the tie write; before that it would wait for good.
    zx::Kestrad2QuoradMessage next_request()
    {
        std::uint32_t n = 0;
        boost::asio::read(quorad, boost::asio::buffer(&n, 4));
        std::string bytes(n, '\0');
        boost::asio::read(quorad, boost::asio::buffer(bytes));
        zx::Kestrad2QuoradMessage m;
        EXPECT_TRUE(m.ParseFromString(bytes));
        return m;
    }

    boost::asio::io_context io;
    fs::path dir;
    local::socket ours, quorad;
    null_delegate_t delegate;
    std::unique_ptr<ks::quorad::tie_t> tie;
};

TEST_F(SiblingServicesTest, each_link_asks_quorad_and_connects_to_its_path)
{
    ks::service::ostrav_t ostrav(io, *tie);
    ks::service::lirvex_t lirvex(io, *tie);
    ks::service::antispam_t antispam(io, *tie);
    ks::service::selvad_t selvad(io, *tie);
    using Q = zx::Quorad2KestradMessage;
    using K = zx::Kestrad2QuoradMessage;
    struct row_t {
        const char* name;
        // The links hand out different socket types, so each row reduces the result to the error
        // and whether a usable socket came.
        std::function<void(std::function<void(std::exception_ptr, bool)>)> request;
        K::MessageTag want_request;
        Q::MessageTag answer;
    };
    const std::vector<row_t> rows = {
        {"ostrav",
         [&](auto done) { ostrav.get_ostrav_link([done](std::exception_ptr e, auto s) { done(e, s != nullptr); }); },
         K::GET_OSTRAV_REQUEST, Q::GET_OSTRAV_RESPONSE},
        {"lirvex",
         [&](auto done) { lirvex.get_lirvex_link([done](std::exception_ptr e, auto s) { done(e, s != nullptr); }); },
         K::GET_LIRVEX_REQUEST, Q::GET_LIRVEX_RESPONSE},
        {"antispam",
         [&](auto done) {
             antispam.get_antispam_link(
                 [done](std::exception_ptr e, auto s) { done(e, s != nullptr && s->is_open()); });
         },
         K::GET_ANTISPAM_REQUEST, Q::GET_ANTISPAM_RESPONSE},
        {"selvad",
         [&](auto done) { selvad.get_selvad_link([done](std::exception_ptr e, auto s) { done(e, s != nullptr); }); },
         K::GET_SELVAD_REQUEST, Q::GET_SELVAD_RESPONSE},
    };
    for (const auto& r : rows) {
        const std::string path = (dir / (std::string(r.name) + ".sock")).string();
        // The path needs a listener before answer() names it, since a connect to a path without
        // one is refused.
        local::acceptor acceptor(io, local::endpoint(path));
        local::socket peer(io);
        acceptor.async_accept(peer, [](boost::system::error_code) {});
        std::string outcome;
        // Each result gives a text that is not empty, a missing socket included, so run_until()
        // can take a non-empty outcome as the sign that the callback ran.
        r.request([&](std::exception_ptr e, bool socket) {
            outcome = e ? ks::test::text_of(e) : socket ? "socket" : "nothing";
        });
        ks::test::settle(io);
        EXPECT_EQ(next_request().tag(), r.want_request) << r.name;
        answer(r.answer, path);
        ks::test::run_until(io, [&] { return !outcome.empty(); });
        EXPECT_EQ(outcome, "socket") << r.name;

        // Nobody at the path: the client hears of it.
        outcome.clear();
        // The same link is asked again and sends quorad a second request instead of reusing the
        // earlier path. That request is read off below although its content is not checked;
        // otherwise the next row would receive it.
        r.request([&](std::exception_ptr e, bool) { outcome = ks::test::text_of(e); });
        ks::test::settle(io);
        (void)next_request();
        const std::string missing = (dir / "missing.sock").string();
        answer(r.answer, missing);
        ks::test::run_until(io, [&] { return !outcome.empty(); });
        // rfind() with position 0 can match only at the start, so this tests the prefix and leaves
        // the rest of the error text open.
        EXPECT_EQ(outcome.rfind("Cannot connect to " + missing, 0), 0u) << r.name << ": " << outcome;
    }
    // quorad silent: the time limit answers.
    ostrav.requests().set_timeout(100ms);
    std::string outcome;
    // No answer() follows, so only the limit of 100 ms can fill outcome.
    ostrav.get_ostrav_link([&](std::exception_ptr e, auto) { outcome = ks::test::text_of(e); });
    ks::test::run_until(io, [&] { return !outcome.empty(); });
    EXPECT_EQ(outcome.rfind("No link to Ostrav within the time limit", 0), 0u) << outcome;
}

// Clients over scripted daemons, for the script-side operations.
template <typename Base, typename Socket>
struct scripted_provider_t : Base, ks::test::provider_t<Socket> {
    using ks::test::provider_t<Socket>::provider_t;
};
// Turns the client's call for a link into provider_t's request(), which stays open until the test
// settles it with connect() or fail(). The other three providers work the same way.
struct ostrav_provider_t final : scripted_provider_t<ks::ostrav::ostrav_t::link_provider_t, ks::util::stream_socket_t> {
    using scripted_provider_t::scripted_provider_t;
    void get_ostrav_link(callback_t cb) override { request(std::move(cb)); }
};
struct antispam_provider_t final : scripted_provider_t<ks::antispam::antispam_t::link_provider_t, local::socket> {
    using scripted_provider_t::scripted_provider_t;
    void get_antispam_link(callback_t cb) override { request(std::move(cb)); }
};
struct lirvex_provider_t final : scripted_provider_t<ks::lirvex::lirvex_t::link_provider_t, ks::util::stream_socket_t> {
    using scripted_provider_t::scripted_provider_t;
    void get_lirvex_link(callback_t cb) override { request(std::move(cb)); }
};
struct selvad_provider_t final : scripted_provider_t<ks::selvad::selvad_t::link_provider_t, ks::util::stream_socket_t> {
    using scripted_provider_t::scripted_provider_t;
    void get_selvad_link(callback_t cb) override { request(std::move(cb)); }
};

struct string_reader_t final : ks::util::basic_reader_t<char> {
    explicit string_reader_t(std::string s) : data(std::move(s)) {}
    std::size_t read(char* buffer, std::size_t n) override
    {
        // at does not pass the size, so the subtraction cannot wrap. Reading "object" by 4 gives
        // 4, 2 and then 0, which marks the end.
        const std::size_t k = std::min(n, data.size() - at);
        std::memcpy(buffer, data.data() + at, k);
        at += k;
        return k;
    }
    std::string data;
    std::size_t at = 0;
};

class ScriptClientsTest : public ::testing::Test {
protected:
    boost::asio::io_context io;
    // The order matters: the clients are given pointers to the providers, and script_clients_t is
    // built from the clients, so each member is declared after what it uses and destroyed before
    // it.
    ostrav_provider_t ostrav_links{io};
    antispam_provider_t antispam_links{io};
    lirvex_provider_t lirvex_links{io};
    selvad_provider_t selvad_links{io};
    ks::ostrav::ostrav_t ostrav{io, zx::APP_KESTRAD, &ostrav_links};
    ks::ostrav::blob_scanner_t scanner{ostrav};
    ks::antispam::antispam_t antispam{io, &antispam_links};
    ks::lirvex::lirvex_t lirvex{io, &lirvex_links};
    ks::selvad::selvad_t selvad{io, &selvad_links};
    ov::ScanOptions scan_options, cure_options;
    ks::service::script_clients_t clients{lirvex, antispam, scanner, selvad, scan_options, cure_options};

    void SetUp() override { cure_options.set_cure(true); }

    // Answers the job's SCAN_REQUEST (and GET_DATA_REQUEST) as a daemon would.
    void scan_answer(ks::test::peer_t& peer, bool virus, const std::string& cured)
    {
        ov::ServerMessage w;
        w.set_tag(ov::ServerMessage::ADJUST_WINDOW);
        w.set_window_change(1 << 20);
        peer.write(w);
        // The answer waits for the client's SCAN_REQUEST: a response for job 0 that came earlier
        // would name a job the daemon has not yet been given.
        ks::test::run_until(io, [&] {
            for (const auto& m : peer.messages<ov::ClientMessage>())
                if (m.tag() == ov::ClientMessage::SCAN_REQUEST)
                    return true;
            return false;
        });
        ov::ServerMessage r;
        r.set_tag(ov::ServerMessage::SCAN_RESPONSE);
        // The first job on a connection has number 0. The cure test opens a new connection for
        // each row, so the fixed number fits all of them.
        r.set_job_id(0);
        r.mutable_scan_report()->set_object("o");
        if (virus) {
            auto* item = r.mutable_scan_report()->add_item();
            item->set_object("inner");
            auto* v = item->add_virus();
            v->set_type(zx::SE_KNOWN_VIRUS);
            v->set_name("EICAR-Test-File");
        }
        r.mutable_scan_report()->set_cured(!cured.empty());
        peer.write(r);
        // The cured object follows the report, its size first and then the bytes: for "clean
        // bytes" a size of 11 and one chunk. An empty text means no cure, so the flag above is
        // false and no data is sent.
        if (!cured.empty()) {
            ov::ServerMessage d;
            d.set_tag(ov::ServerMessage::GET_DATA_RESPONSE);
            d.set_job_id(0);
            d.set_data_size(cured.size());
            peer.write(d);
            ov::ServerMessage c;
            c.set_tag(ov::ServerMessage::DATA_CHUNK);
            c.set_job_id(0);
            c.set_data(cured);
            peer.write(c);
        }
    }
};

TEST_F(ScriptClientsTest, cures_by_outcome)
{
    struct row_t {
        const char* name;
        bool virus;
        std::string cured;
        std::string want;
    };
    const std::vector<row_t> rows = {
        {"clean", false, "", "innocent"},
        {"infected and cured", true, "clean bytes", "cured:clean bytes"},
        {"infected, nothing came back", true, "", "incurable"},
    };
    for (const auto& r : rows) {
        auto op = clients.cure(std::make_unique<string_reader_t>("object"));
        std::string got;
        // The error is looked at first, and result is read only when there is none. It points to a
        // variant; what is neither text nor innocent_t is taken as the remaining outcome.
        op->waiters.push_back([&] {
            if (op->error)
                got = ks::test::text_of(op->error);
            else if (auto* s = std::get_if<std::string>(op->result.get()))
                got = "cured:" + *s;
            else if (std::get_if<ks::service::innocent_t>(op->result.get()))
                got = "innocent";
            else
                got = "incurable";
        });
        // cure() has already asked for a link, and connect() answers that open request.
        auto peer = ostrav_links.connect();
        scan_answer(*peer, r.virus, r.cured);
        ks::test::run_until(io, [&] { return !got.empty(); });
        EXPECT_EQ(got, r.want) << r.name;
        // The client has to notice the closed connection before the next row, which then asks for
        // a new link and starts again at job 0.
        peer->close();
        ks::test::run_until(io, [&] { return !ostrav.linked(); });
    }
}

TEST_F(ScriptClientsTest, failures_carry_the_prefix_and_a_dropped_operation_cancels)
{
    auto scan = clients.scan(std::make_unique<string_reader_t>("x"));
    // fail() calls back at once, so the error is in place on the next line without a turn of the
    // loop.
    ostrav_links.fail("ostrav absent");
    EXPECT_EQ(ks::test::text_of(scan->error), "Ostrav: ostrav absent");

    auto spam = clients.scan_bytes(ase::ProtocolInfo(), "msg", 3);
    auto peer = antispam_links.connect();
    ks::test::settle(io);
    EXPECT_EQ(antispam.pending(), 1u);
    spam.reset();
    EXPECT_EQ(antispam.pending(), 0u) << "dropping the operation cancels the job";

    // The link stayed up when the first job was dropped, so this one runs over the same peer.
    auto spam2 = clients.scan_bytes(ase::ProtocolInfo(), "msg", 3);
    bool woke = false;
    spam2->waiters.push_back([&] { woke = true; });
    ase::ServerMessage m;
    m.set_tag(ase::ServerMessage::GET_SPAM_REPORT_RESPONSE);
    m.set_serial(0);
    // The failure comes inside a regular answer, so it ends this job alone; the link stays up, as
    // the last check shows.
    m.mutable_error()->set_code(zx::EC_NOT_READY);
    m.mutable_error()->set_what("engine not ready");
    peer->write(m);
    ks::test::run_until(io, [&] { return woke; });
    EXPECT_EQ(ks::test::text_of(spam2->error), "Antispam: engine not ready");
    spam2.reset();  // after the answer: nothing to cancel
    EXPECT_TRUE(antispam.linked());
}

TEST_F(ScriptClientsTest, a_waiter_may_drop_the_operation)
{
    std::unique_ptr<ks::util::async_operation_t<zx::SpamReport>> op = clients.scan_bytes(ase::ProtocolInfo(), "msg", 3);
    int calls = 0;
    // Resetting op destroys the operation, and with it the list of waiters, while they are being
    // called. The second waiter must still run, so the walk over them cannot rely on the
    // operation's own list. After the reset this waiter touches nothing of the operation either.
    op->waiters.push_back([&] {
        ++calls;
        op.reset();
    });
    op->waiters.push_back([&] { ++calls; });
    // The callback runs inside fail(), so both waiters have been called when it returns.
    antispam_links.fail("engine absent");
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(op);
}

}  // namespace
