// The mail queue and store services of the daemon.
#include "daemon/mailq.hpp"
#include "daemon/store.hpp"
#include "daemon/quorad/tie.hpp"

#include "fake_service.hpp"
#include "foundation/asio_stream_socket_wrapper.hpp"
#include "foundation/memory/buffer.hpp"
#include "foundation/memory/const_buffer.hpp"
#include "foundation/zx/log.hpp"
#include "standin_process.hpp"

#include "kestrad_config.pb.h"
#include "quorad_kestrad_ipc.pb.h"

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/variant/get.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace ks::mailq::test;
using local = boost::asio::local::stream_protocol;

// Ignores errors of the control link; the tests look only at what the services report.
struct null_delegate_t : ks::quorad::tie_t::delegate_t {
    void on_error(std::exception_ptr) override {}
};

// quorad's end of the control link: reads the daemon's requests, answers socket-path requests.
struct quorad_t {
    explicit quorad_t(local::socket s) : socket(std::move(s)) {}
    // Polls for one whole frame while running the loop, so the daemon's side can write it in the
    // meantime. Bytes are read only once enough of them are there, which keeps the reads from
    // stopping the shared thread.
    zx::Kestrad2QuoradMessage next(boost::asio::io_context& io)
    {
        zx::Kestrad2QuoradMessage m;
        // Zero means that the length has not been read yet. It lives outside the lambda so that a
        // poll which found only the length does not read it twice.
        std::uint32_t n = 0;
        socket.non_blocking(true);
        std::string body;
        run_until(io, [&] {
            boost::system::error_code ec;
            if (n == 0) {
                if (socket.available(ec) < 4)
                    return false;
                boost::asio::read(socket, boost::asio::buffer(&n, 4), ec);
            }
            // If n is 10 and 6 bytes have come, the poll gives up and leaves them in the socket; a
            // later one takes all 10 together.
            if (socket.available(ec) < n)
                return false;
            body.resize(n);
            boost::asio::read(socket, boost::asio::buffer(body), ec);
            return true;
        });
        EXPECT_TRUE(m.ParseFromString(body));
        return m;
    }
    // Sends either the path or the error, never both: with an error code the path argument is
    // ignored.
    void answer(const std::string& path, zx::ErrorCode error = zx::EC_OK)
    {
        zx::Quorad2KestradMessage m;
        m.set_tag(zx::Quorad2KestradMessage::GET_MAIL_QUARANTINE_KESTRAD_RESPONSE);
        if (error == zx::EC_OK)
            m.set_socket_path(path);
        else
            m.mutable_error()->set_code(error);
        const std::string bytes = m.SerializeAsString();
        const std::uint32_t n = bytes.size();
        boost::asio::write(socket, boost::asio::buffer(&n, 4));
        boost::asio::write(socket, boost::asio::buffer(bytes));
    }
    local::socket socket;
};

class services_test : public ::testing::Test {
protected:
    // Joins the two ends before the test body runs. A test moves each end out to its user, so the
    // pair serves one control link per test.
    services_test() : ours_(io_), theirs_(io_) { boost::asio::local::connect_pair(ours_, theirs_); }

    // Declared first, so that it outlives the sockets built on it.
    boost::asio::io_context io_;
    local::socket ours_, theirs_;
    null_delegate_t delegate_;
};

TEST_F(services_test, the_mail_queue_service_asks_quorad_for_every_link)
{
    standin_t standin;
    // Declared before the service that refers to it, and therefore destroyed after it.
    ks::quorad::tie_t tie(io_, std::make_unique<ks::util::local_stream_socket_t>(std::move(ours_)), delegate_);
    quorad_t quorad(std::move(theirs_));
    ks::service::mailq_t service(io_, tie);

    auto put = [&](const std::string& bytes) {
        ks::memory::buffer_t b;
        b.append(bytes);
        b.move_to_temp_file(standin.dir() / "m-%%%%%%.eml");
        boost::optional<boost::variant<std::exception_ptr, ks::mailq::entry_t>> got;
        service.store().new_entry(mq::SMTP_FRESH, mq::Entry(),
                                  std::make_shared<ks::memory::const_buffer_t>(std::move(b)),
                                  [&](auto r) { got.emplace(std::move(r)); });
        return got;
    };
    // Short, so that the link made for the first message is dropped soon and the next request
    // needs a new one.
    service.client().set_idle_timeout(std::chrono::milliseconds(50));
    auto first = put("one");
    // The request to quorad appears because the store needs a link; nothing asked for the path
    // before.
    auto request = quorad.next(io_);
    EXPECT_EQ(request.tag(), zx::Kestrad2QuoradMessage::GET_MAIL_QUARANTINE_KESTRAD_REQUEST);
    quorad.answer(standin.socket());
    ASSERT_TRUE(run_until(io_, [&] { return service.client().pending() == 0; }));
    // Index 1 of the variant is the stored entry; 0 would be an exception.
    ASSERT_TRUE(first && first->which() == 1) << "stored through the path quorad gave";

    // The link goes idle and is dropped; the next request asks quorad again, which says no.
    ks::mailq::mailq_t& client = service.client();
    ASSERT_TRUE(run_until(io_, [&] { return !client.linked(); }));
    // Engaged as soon as the callback has run, even with a null exception pointer, so a wrong
    // success is not mistaken for silence.
    boost::optional<std::exception_ptr> failed;
    client.remove_entry(99, [&](std::exception_ptr e) { failed = e; });
    EXPECT_EQ(quorad.next(io_).tag(), zx::Kestrad2QuoradMessage::GET_MAIL_QUARANTINE_KESTRAD_REQUEST);
    // Only the code is sent, so the expected text is the one that belongs to the code.
    quorad.answer("", zx::EC_NOT_INSTALLED);
    ASSERT_TRUE(run_until(io_, [&] { return failed.has_value(); }));
    EXPECT_EQ(what(*failed), "Component is not installed");

    // A path with no socket behind it.
    failed.reset();
    client.remove_entry(99, [&](std::exception_ptr e) { failed = e; });
    quorad.next(io_);
    quorad.answer((standin.dir() / "nothing.sock").string());
    // The optional was emptied beforehand; otherwise this wait would end at once on the previous
    // error.
    ASSERT_TRUE(run_until(io_, [&] { return failed.has_value(); }));
    // rfind() with position 0 tests for a prefix. What follows the colon is the reason for the
    // failed connect, which the test leaves open.
    EXPECT_EQ(what(*failed).rfind("Cannot connect to " + (standin.dir() / "nothing.sock").string() + ": ", 0), 0u)
        << what(*failed);
}

TEST_F(services_test, the_store_service_opens_once_and_restarts_for_a_new_path)
{
    fs::path dir = fs::temp_directory_path() / fs::unique_path("store-svc-%%%%%%");
    zx::KestradConfig config;
    // Neither level exists yet, so apply() has to create the whole chain before it can open the
    // database.
    config.set_var_lib_dir((dir / "a" / "b").string());
    config.set_log_level(zx::LOG_LEVEL_INFO);
    ks::service::store_t service(io_, config);
    service.apply();
    EXPECT_TRUE(fs::exists(dir / "a" / "b" / "store.db")) << "the directory chain is created";
    EXPECT_TRUE(service.store().initialized());

    std::vector<std::string> debug;
    // The replacement refers to a local vector, so the old function has to be put back before the
    // test ends.
    auto old = zx::util::exchange_log_function([&](zx::util::log_level_t level, const std::string& text) {
        if (level == zx::util::log_level_t::debug)
            debug.push_back(text);
    });
    int old_level = zx::util::get_log_level();
    zx::util::set_log_level(0);
    config.set_log_level(zx::LOG_LEVEL_DEBUG);
    service.apply();  // same directory: only tracing changes
    service.store().put("t", "k", "v");
    bool counted = false;
    // The result itself does not matter. The callback marks the point at which the store has run a
    // statement and any trace of it can be checked.
    service.store().count("t", [&](ks::util::result_t<unsigned long long>) { counted = true; });
    ASSERT_TRUE(run_until(io_, [&] { return counted; }));
    zx::util::exchange_log_function(old);
    zx::util::set_log_level(old_level);
    EXPECT_FALSE(debug.empty()) << "statement trace is on at the debug log level";

    struct row_t {
        const char* name;
        std::string dir;
    };
    // The first row names the same directory with a slash added and still counts as a change, so a
    // path has to be spelled exactly as before to avoid a restart.
    std::vector<row_t> rows = {{"trailing slash", (dir / "a" / "b").string() + "/"},
                               {"another directory", (dir / "c").string()}};
    for (auto& row : rows) {
        config.set_var_lib_dir(row.dir);
        // A changed path is reported by throwing, so a return from apply() is the failure here. An
        // exception of another type is not caught and fails the test.
        try {
            service.apply();
            ADD_FAILURE() << row.name << ": no restart";
        } catch (const ks::service::util::restart_required_t& e) {
            EXPECT_STREQ(e.what(), "Store path changed") << row.name;
        }
    }
    fs::remove_all(dir);
}

TEST_F(services_test, an_unusable_store_directory_fails_the_configuration)
{
    fs::path file = fs::temp_directory_path() / fs::unique_path("store-file-%%%%%%");
    {
        // The temporary stream is closed at the end of the statement, so the file exists from here
        // on.
        std::ofstream(file.string()) << "x";
    }
    zx::KestradConfig config;
    // A directory cannot be created below a regular file, whatever rights the test runs with, so
    // the failure does not depend on the user.
    config.set_var_lib_dir((file / "sub").string());
    ks::service::store_t service(io_, config);
    EXPECT_THROW(service.apply(), std::exception);
    // The store object can still be reached after the failure and must not claim to be open.
    EXPECT_FALSE(service.store().initialized());
    fs::remove(file);
}

}  // namespace
