// The URL-category client against a scripted daemon: queued requests and
// their serials, what a decoded URL sends, reports, and failures.
#include "clients/lirvex/lirvex.hpp"

#include "tests/clients/sibling_peer.hpp"

#include "foundation/zx/log.hpp"

#include "error.pb.h"
#include "list.pb.h"

#include <gtest/gtest.h>

namespace {

using ks::lirvex::lirvex_t;

// The inherited request() takes the client's callback, so a check leaves the link request open
// until a test answers it with connect() or fail(). That lets a test queue requests before there
// is a link.
struct provider_t final : lirvex_t::link_provider_t, ks::test::provider_t<ks::util::stream_socket_t> {
    using ks::test::provider_t<ks::util::stream_socket_t>::provider_t;
    void get_lirvex_link(callback_t callback) override { request(std::move(callback)); }
};

class lirvex_test : public ::testing::Test {
protected:
    // The loop and the provider come before the client because its constructor takes both. Members
    // are destroyed in reverse order, so the client goes before the two things it was given.
    boost::asio::io_context io;
    provider_t provider{io};
    lirvex_t client{io, &provider};
    std::unique_ptr<ks::test::peer_t> peer;
    struct result_t {
        std::string error;
        ks::lirvex::report_t report;
    };
    std::vector<result_t> results;

    // Results are appended as callbacks run, so a test indexes them by order of completion. An
    // exception is reduced to its text, and the report is kept beside it even on failure, so that
    // tests can check that it is empty.
    lirvex_t::callback_t callback()
    {
        return [this](std::exception_ptr e, ks::lirvex::report_t r) {
            results.push_back({ks::test::text_of(e), std::move(r)});
        };
    }
    // The loop has to run first, or the client's writes would not have reached the peer yet. A
    // call returns what came since the call before it: the serial test reads three messages and
    // then two, not five.
    std::vector<lx::ClientMessage> sent()
    {
        ks::test::settle(io);
        return peer->messages<lx::ClientMessage>();
    }
    // The error field is set even for a good answer, with EC_OK. Categories are plain numbers cast
    // to the enum, so a test can pass duplicates and any order it likes.
    void answer(std::uint32_t serial, std::vector<int> categories, zx::ErrorCode error = zx::EC_OK)
    {
        lx::ServerMessage m;
        m.set_tag(lx::ServerMessage::CHECK_URL_RESPONSE);
        m.set_serial(serial);
        m.mutable_url_result()->set_error(error);
        for (int c : categories)
            m.mutable_url_result()->add_categories(static_cast<zx::UrlCategory>(c));
        peer->write(m);
    }
};

TEST_F(lirvex_test, queued_requests_get_serials_when_sent)
{
    for (int i = 0; i < 3; ++i)
        client.check("http://a.example/" + std::to_string(i), callback());
    EXPECT_EQ(provider.requests.size(), 1u);
    peer = provider.connect();
    const auto messages = sent();
    ASSERT_EQ(messages.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(messages[i].serial(), i);
        EXPECT_EQ(messages[i].raw_url(), "http://a.example/" + std::to_string(i));
    }
    // Answered one at a time, requests reuse serial 0... after the first three are gone.
    answer(0, {});
    answer(1, {});
    answer(2, {});
    ks::test::run_until(io, [&] { return results.size() == 3; });
    // Serials 0, 1 and 2 are all free by now, but the search starts at the counter, which stands
    // at 2. The first new request therefore gets 2 again, and the second finds 2 taken and gets 3;
    // 0 and 1 are passed over.
    client.check("http://b.example/", callback());
    client.check("http://c.example/", callback());
    const auto next = sent();
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[0].serial(), 2u) << "the counter stands at the last serial handed out";
    EXPECT_EQ(next[1].serial(), 3u);
}

TEST_F(lirvex_test, decoded_urls_send_host_path_parameters_and_address)
{
    // Parameter b has an empty value on purpose: it must be sent as a field that is present and
    // empty, not left out.
    ks::url::url_t with_ip("http", true, "", "10.1.2.3", 0, "/p", {{"a", "1"}, {"b", ""}}, "", 0x0008,
                           boost::asio::ip::make_address("10.1.2.3"));
    ks::url::url_t bare("http", true, "", "", 0, "", {}, "", 0, boost::none);
    client.check(with_ip, callback());
    client.check(bare, callback());
    peer = provider.connect();
    const auto m = sent();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].decoded_url().host(), "10.1.2.3");
    EXPECT_EQ(m[0].decoded_url().path(), "/p");
    ASSERT_EQ(m[0].decoded_url().parameters_size(), 2);
    EXPECT_TRUE(m[0].decoded_url().parameters(1).has_value());
    EXPECT_EQ(m[0].decoded_url().parameters(1).value(), "");
    ASSERT_EQ(m[0].addresses().ip_size(), 1);
    EXPECT_EQ(m[0].addresses().ip(0).address(), "10.1.2.3");
    // Empty parts are not treated alike: an empty path is still sent as a field, while an empty
    // host and a missing address leave their fields unset.
    EXPECT_TRUE(m[1].decoded_url().has_path());
    EXPECT_FALSE(m[1].decoded_url().has_host());
    EXPECT_FALSE(m[1].has_addresses());
}

TEST_F(lirvex_test, reports_are_sorted_and_errors_empty)
{
    client.check("http://x.example/", callback());
    client.check("http://y.example/", callback());
    peer = provider.connect();
    (void)sent();
    // Four categories with 12 given twice must come back as three in ascending order. The second
    // answer carries category 5 next to an error code, and that category must not reach the
    // report.
    answer(0, {12, 3, 12, 7});
    answer(1, {5}, zx::EC_PROTOCOL_VIOLATION);
    ks::test::run_until(io, [&] { return results.size() == 2; });
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].report.categories,
              (std::vector<zx::UrlCategory>{zx::LX_ADULT_CONTENT, zx::LX_DRUGS, zx::LX_SOCIAL_NETWORKS}));
    EXPECT_FALSE(results[0].report.piracy_legal_url);
    EXPECT_FALSE(results[1].error.empty());
    EXPECT_TRUE(results[1].report.categories.empty());
}

TEST_F(lirvex_test, an_unknown_serial_is_logged_and_changes_nothing)
{
    std::vector<std::string> lines;
    // The log function is global and this one writes to a local vector, so the old function and
    // level are put back before the checks and before the vector is gone.
    auto old =
        zx::util::exchange_log_function([&](zx::util::log_level_t, const std::string& t) { lines.push_back(t); });
    const int level = zx::util::get_log_level();
    zx::util::set_log_level(0);
    client.check("http://x.example/", callback());
    peer = provider.connect();
    // The one open request has serial 0, so 99 matches nothing. The request must stay pending with
    // its callback not run, ready for its real answer.
    answer(99, {});
    ks::test::settle(io);
    zx::util::exchange_log_function(old);
    zx::util::set_log_level(level);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Lirvex: Dropped CHECK_URL_RESPONSE: unexpected id 99"),
              lines.end());
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(client.pending(), 1u);
}

TEST_F(lirvex_test, bad_frames_end_the_link_not_the_daemon)
{
    lx::ServerMessage no_result;
    no_result.set_tag(lx::ServerMessage::CHECK_URL_RESPONSE);
    no_result.set_serial(0);
    const std::vector<std::pair<std::string, std::string>> rows = {
        {no_result.SerializePartialAsString(),
         "message lx.ServerMessage tagged CHECK_URL_RESPONSE does not have field url_result set"},
        {"\x0a\x0a\x0a", "lx.ServerMessage: invalid message format"},
    };
    // The client is shared by the rows. A row has to end with the link down, or the check that
    // opens the next row would use the old link and there would be no request for connect() to
    // answer.
    for (const auto& [frame, want] : rows) {
        results.clear();
        client.check("http://sent.example/", callback());
        peer = provider.connect();
        (void)sent();
        // This request is made after the link is up, and the loop is not run before the bad frame
        // is written. Both it and the one sent earlier must fail with the same text.
        client.check("http://sent2.example/", callback());
        peer->write_frame(frame);
        ks::test::run_until(io, [&] { return results.size() == 2; });
        ASSERT_EQ(results.size(), 2u) << want;
        EXPECT_EQ(results[0].error, want);
        EXPECT_EQ(results[1].error, want);
        EXPECT_FALSE(client.linked());
    }
}

TEST_F(lirvex_test, a_failed_link_fails_sent_then_waiting_requests)
{
    client.check("http://one.example/", callback());
    client.check("http://two.example/", callback());
    peer = provider.connect();
    (void)sent();
    peer->close();
    ks::test::run_until(io, [&] { return results.size() == 2; });
    client.check("http://three.example/", callback());
    // Nothing here runs the loop after fail(), so the third result has to be there when it
    // returns. The third check needed a link request of its own because the first link was lost.
    provider.fail("lirvex absent");
    ASSERT_EQ(results.size(), 3u);
    EXPECT_NE(results[0].error.find("read failed"), std::string::npos);
    EXPECT_EQ(results[2].error, "lirvex absent");
}

TEST_F(lirvex_test, idle_link_closes)
{
    client.set_idle_timeout(std::chrono::milliseconds(30));
    client.check("http://x.example/", callback());
    peer = provider.connect();
    // The answer leaves no request pending, and from then on the link is idle and may close after
    // 30 ms.
    answer(0, {});
    EXPECT_TRUE(ks::test::run_until(io, [&] { return !client.linked(); }));
}

}  // namespace
