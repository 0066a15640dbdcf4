// The look-up client against a scripted daemon: type names, parameters,
// answers of each kind, the wrong kind of answer, and serials.
#include "clients/selvad/selvad.hpp"

#include "tests/clients/sibling_peer.hpp"

#include "error.pb.h"

#include <gtest/gtest.h>

namespace {

using ks::selvad::selvad_t;

// Joins the client's provider interface to the test's request queue. Asking for a link only queues
// the callback, so the client stays without one until the test calls connect().
struct provider_t final : selvad_t::link_provider_t, ks::test::provider_t<ks::util::stream_socket_t> {
    using ks::test::provider_t<ks::util::stream_socket_t>::provider_t;
    void get_selvad_link(callback_t callback) override { request(std::move(callback)); }
};

// io is declared first because provider and client hold on to it; members are destroyed in reverse
// order, so it outlives both. Each test gets a fresh client, with no link until provider.connect()
// sets peer.
class selvad_test : public ::testing::Test {
protected:
    boost::asio::io_context io;
    provider_t provider{io};
    selvad_t client{io, &provider};
    std::unique_ptr<ks::test::peer_t> peer;
    std::vector<std::string> results;

    // Flattens an answer to one string: error text, a bar, then each value with a comma. Values a
    // and b give "|a,b,", an empty success gives "|", and a failure "list failed" gives "list
    // failed|".
    selvad_t::lookup_callback_t on_lookup()
    {
        return [this](std::exception_ptr e, std::vector<std::string> v) {
            std::string r = ks::test::text_of(e) + "|";
            for (auto& s : v)
                r += s + ",";
            results.push_back(r);
        };
    }
    // Same form for checks: "|1" or "|0" on success, and the error text before the bar on failure.
    selvad_t::check_callback_t on_check()
    {
        return
            [this](std::exception_ptr e, bool b) { results.push_back(ks::test::text_of(e) + "|" + (b ? "1" : "0")); };
    }
    // Lets the loop run briefly so that queued writes reach the socket, then takes what arrived.
    // Messages are handed out once, so a second call returns only newer ones. peer must be set
    // before this is called.
    std::vector<sv::ClientMessage> sent()
    {
        ks::test::settle(io);
        return peer->messages<sv::ClientMessage>();
    }
};

TEST_F(selvad_test, type_names_and_parameters)
{
    // Both calls come before any link exists. The type name is accepted in either case, and the
    // empty domain must arrive as a field that is set but empty, which differs from the absent
    // fields of the next call.
    client.lookup("REDIS", "tag", {{"user", "a"}, {"domain", ""}, {"other", "x"}}, on_lookup());
    client.check("cidr", "nets", "10.0.0.1", {}, on_check());
    peer = provider.connect();
    client.lookup("pgsql", "tag", {}, on_lookup());
    EXPECT_TRUE(results.empty()) << "an unknown type is answered later, not inside the call";
    const auto m = sent();
    // Three calls were made but two messages arrive: the job with the unknown type never reaches
    // the peer.
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].lookup_type(), sv::LOOKUP_REDIS);
    EXPECT_EQ(m[0].user(), "a");
    EXPECT_TRUE(m[0].has_domain());
    EXPECT_EQ(m[0].domain(), "");
    EXPECT_FALSE(m[1].has_user());
    EXPECT_FALSE(m[1].has_domain());
    EXPECT_EQ(m[1].check(), "10.0.0.1");
    // The peer has answered nothing yet, so the single result belongs to the unknown type,
    // delivered while sent() ran the loop.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], "Unexpected lookup type|");
}

TEST_F(selvad_test, answers_of_each_kind)
{
    auto lookup_response = [](std::uint32_t serial, std::vector<std::string> data, bool error, zx::ErrorCode code) {
        sv::ServerMessage m;
        m.set_tag(sv::ServerMessage::LOOKUP_RESPONSE);
        m.set_serial(serial);
        for (auto& d : data)
            m.add_data(d);
        // Presence of the error field and its code are set apart, so that a row can carry an error
        // field whose code is EC_OK. The text is filled in even then, which shows that the code
        // decides and not the text.
        if (error) {
            m.mutable_error()->set_code(code);
            m.mutable_error()->set_what("list failed");
        }
        return m;
    };
    struct row_t {
        const char* name;
        sv::ServerMessage answer;
        std::string want;
    };
    // Carries a true result and an error together; the wanted "bad list|0" means that the error
    // wins and the result is dropped.
    sv::ServerMessage both;
    both.set_tag(sv::ServerMessage::CHECK_RESPONSE);
    both.set_serial(0);
    both.set_result(true);
    both.mutable_error()->set_code(zx::EC_PROTOCOL_VIOLATION);
    both.mutable_error()->set_what("bad list");
    const std::vector<row_t> rows = {
        {"values", lookup_response(0, {"a", "b"}, false, zx::EC_OK), "|a,b,"},
        {"no data no error", lookup_response(0, {}, false, zx::EC_OK), "|"},
        {"error EC_OK is success", lookup_response(0, {}, true, zx::EC_OK), "|"},
        {"error", lookup_response(0, {}, true, zx::EC_PROTOCOL_VIOLATION), "list failed|"},
        {"check with result and error", both, "bad list|0"},
    };
    // A job has to exist before connect(), since that call answers the oldest link request. This
    // one is answered at once with its result ignored, so the rows start on a live link with no
    // job pending.
    client.lookup_by_type(sv::LOOKUP_LDAP, "t", {}, [](std::exception_ptr, std::vector<std::string>) {});
    peer = provider.connect();
    (void)sent();
    {
        sv::ServerMessage first;
        first.set_tag(sv::ServerMessage::LOOKUP_RESPONSE);
        first.set_serial(0);
        peer->write(first);
        ks::test::settle(io);
    }
    for (const auto& r : rows) {
        // Cleared before the call, so that the wait below ends on this row's answer and not on an
        // earlier one.
        results.clear();
        // The kind of call follows the tag of the answer, because an answer of the other kind
        // would bring the link down, as the next test shows.
        if (r.answer.tag() == sv::ServerMessage::CHECK_RESPONSE)
            client.check_by_type(sv::LOOKUP_CIDR, "t", "v", {}, on_check());
        else
            client.lookup_by_type(sv::LOOKUP_LDAP, "t", {}, on_lookup());
        peer->write(r.answer);
        ks::test::run_until(io, [&] { return !results.empty(); });
        EXPECT_EQ(results, std::vector<std::string>{r.want}) << r.name;
    }
    // All rows ran over the one link, so an error inside a well-formed answer fails its job but
    // does not cost the connection.
    EXPECT_TRUE(client.linked());
}

TEST_F(selvad_test, the_wrong_kind_of_answer_fails_every_job)
{
    client.check_by_type(sv::LOOKUP_CIDR, "t", "v", {}, on_check());
    client.lookup_by_type(sv::LOOKUP_LDAP, "t", {}, on_lookup());
    peer = provider.connect();
    EXPECT_EQ(sent().size(), 2u) << "jobs registered before the link go out with it";
    sv::ServerMessage m;
    // Serial 0 is the check, yet the answer is tagged for a lookup. The client treats this as a
    // broken peer, so the lookup, which was not addressed at all, fails with it.
    m.set_tag(sv::ServerMessage::LOOKUP_RESPONSE);
    m.set_serial(0);
    peer->write(m);
    ks::test::run_until(io, [&] { return results.size() == 2; });
    ASSERT_EQ(results.size(), 2u);
    // Failures arrive in the order in which the jobs were registered: first the check with its
    // false value, then the lookup with no values.
    EXPECT_EQ(results[0], "Wrong response from Selvad: unexpected LOOKUP_RESPONSE|0");
    EXPECT_EQ(results[1], "Wrong response from Selvad: unexpected LOOKUP_RESPONSE|");
    EXPECT_FALSE(client.linked());
    EXPECT_TRUE(ks::test::run_until(io, [&] { return peer->closed(); }));
}

TEST_F(selvad_test, protocol_errors_and_serials)
{
    // Can be sent although incomplete, since the peer serializes without checking for required
    // fields.
    sv::ServerMessage no_serial;
    no_serial.set_tag(sv::ServerMessage::CHECK_RESPONSE);
    sv::ServerMessage neither;
    neither.set_tag(sv::ServerMessage::CHECK_RESPONSE);
    neither.set_serial(1);
    const std::vector<std::pair<sv::ServerMessage, std::string>> rows = {
        {no_serial, "message sv.ServerMessage tagged CHECK_RESPONSE does not have field serial set|0"},
        {neither, "message sv.ServerMessage tagged CHECK_RESPONSE has neither result nor error fields set|0"},
    };
    for (const auto& [answer, want] : rows) {
        results.clear();
        client.check_by_type(sv::LOOKUP_CIDR, "t", "a", {}, on_check());
        client.check_by_type(sv::LOOKUP_CIDR, "t", "b", {}, on_check());
        // Every row needs a new link, because the bad answer of the row before took the old one
        // down along with both jobs.
        peer = provider.connect();
        const auto m = sent();
        ASSERT_EQ(m.size(), 2u);
        EXPECT_EQ(m[1].serial(), m[0].serial() + 1);
        peer->write(answer);
        ks::test::run_until(io, [&] { return results.size() == 2; });
        EXPECT_EQ(results, (std::vector<std::string>{want, want}));
    }
    // The counter is never reset: the next job continues from it.
    client.check_by_type(sv::LOOKUP_CIDR, "t", "c", {}, on_check());
    peer = provider.connect();
    const auto m = sent();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].serial(), 2u);
}

TEST_F(selvad_test, a_pending_job_keeps_the_link_for_another_period)
{
    // Three turns of settle() last about 60 ms, longer than this 40 ms period, so an idle link
    // would be gone by the check below; the unanswered job is what keeps it.
    client.set_idle_period(std::chrono::milliseconds(40));
    client.lookup_by_type(sv::LOOKUP_LDAP, "t", {}, on_lookup());
    peer = provider.connect();
    ks::test::settle(io);
    ks::test::settle(io);
    ks::test::settle(io);
    EXPECT_TRUE(client.linked());
    sv::ServerMessage m;
    m.set_tag(sv::ServerMessage::LOOKUP_RESPONSE);
    m.set_serial(0);
    peer->write(m);
    // Once the answer is in, nothing is pending and the idle period may close the link. The single
    // result afterwards shows that this closing is not reported to the finished job.
    EXPECT_TRUE(ks::test::run_until(io, [&] { return !client.linked(); }));
    EXPECT_EQ(results.size(), 1u);
}

}  // namespace
