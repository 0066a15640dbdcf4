// The outbound session against scripted SMTP servers on loopback: the exact
// bytes each server receives for EHLO and HELO, pipelining, every STARTTLS
// policy, AUTH PLAIN over TLS, XFORWARD, refused recipients, replies that
// end the delivery, dropped links, time limits and the masked trace.
#include "client_support.hpp"
#include "tests/foundation/io_test_support.hpp"

#include "daemon/util/ssl_context.hpp"
#include "foundation/stream_connector.hpp"
#include "foundation/zx/log.hpp"
#include "smtp/client/client_session.hpp"
#include "smtp/pipeline/send.hpp"

#include "kestrad_config.pb.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace ks::smtp::client {
namespace {

using test::script_conn_t;
using test::script_server_t;
using test::string_reader_t;
using zx::KestradConfig;

// Runs the outbound session over real loopback connections against scripted servers, and in one
// test over an in-memory socket whose operations are made to fail. A test fills in the fixture's
// configuration, password, connection facts, envelope and message, builds a server from a script
// of expected lines and replies, and calls deliver(), which connects, starts the session and turns
// its completion into a short string. The test then compares that string, the server's own failure
// text and often the transcript of received bytes. The fixture also captures the log, so warnings
// and masked trace lines can be checked. The members must be set before deliver(), because the
// session is built from them once the connection stands.
const std::string body = "Subject: t\r\n\r\nhello\r\n.dot\r\n";
// Only the line that starts with a dot changes: ".dot" goes out as "..dot", so the lone "." at the
// end cannot be mistaken for content.
const std::string body_on_wire = "Subject: t\r\n\r\nhello\r\n..dot\r\n.\r\n";  // stuffed, with the end
// Offers no PIPELINING, so a session that gets this reply has to wait for the answer to each
// command before it sends the next.
const std::string ehlo_plain = "250-mx.test\r\n250-8BITMIME\r\n250 SIZE 10240000\r\n";
const std::string ehlo_pipelining = "250-mx.test\r\n250-8BITMIME\r\n250 PIPELINING\r\n";
// Offers AUTH along with STARTTLS while the link is still in clear, so a row that uses it also
// shows that the session does not log in before TLS.
const std::string ehlo_tls = "250-mx.test\r\n250-STARTTLS\r\n250 AUTH PLAIN LOGIN\r\n";
const std::string ehlo_auth = "250-mx.test\r\n250-PIPELINING\r\n250 AUTH LOGIN PLAIN\r\n";
// Base64 of NUL "s@x.test" NUL "secret".
const std::string auth_line = "AUTH PLAIN AHNAeC50ZXN0AHNlY3JldA==";

// The server half of one delivery after MAIL FROM was read.
void serve_rest(script_conn_t& c, const std::vector<std::string>& rcpt_replies = {"250 ok"},
                const std::string& data_reply = "354 go ahead", const std::string& body_reply = "250 queued",
                const std::string& quit_reply = "221 bye")
{
    // The caller has read MAIL FROM but not answered it. The list must hold one reply for each
    // RCPT the session will send, because one line is read per reply. The text of those lines is
    // not checked here; a caller that cares compares the transcript.
    c.send("250 sender ok\r\n");
    for (const auto& r : rcpt_replies) {
        c.line();
        c.send(r + "\r\n");
    }
    c.expect("DATA");
    c.send(data_reply + "\r\n");
    // Anything but 354 means that no body will follow. The session is then expected to hang up
    // without QUIT, so reading on for content would only stall the script.
    if (data_reply.rfind("354", 0) != 0) {
        c.wait_close();
        return;
    }
    c.data_lines();
    c.send(body_reply + "\r\n");
    // The first digit decides: "250 queued" goes on to QUIT, while "554 5.7.1 spam" waits for the
    // client to close.
    if (body_reply[0] != '2') {
        c.wait_close();
        return;
    }
    c.expect("QUIT");
    // By now the message has been taken, so this reply may be odd without changing the outcome.
    // The row that passes "550 odd" relies on that.
    c.send(quit_reply + "\r\n");
    c.wait_close();
}

// The framework builds a new fixture for each test, but not for each row of a table. Whatever one
// row changes in the members is still there for the next, so the loops clear or replace what they
// depend on.
class ClientSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The function installed here captures this fixture and appends to its log, so it must not
        // outlive the test. The previous function is kept for TearDown to put back.
        previous_log_ = zx::util::exchange_log_function(
            [this](zx::util::log_level_t, const std::string& text) { log.push_back(text); });
        previous_level_ = zx::util::get_log_level();
        // Threshold 0 lets the debug trace through. The trace test raises it to 1 and then expects
        // no trace lines.
        zx::util::set_log_level(0);
        config->hostname = "client.test";
        config->require_tls = KestradConfig::NEVER;
        // Three seconds is far below the 15 seconds that deliver() waits, so a stalled step ends
        // with the session's own time-out error and not as "HANG".
        config->time_limits.greeting = config->time_limits.command = config->time_limits.data_end =
            config->time_limits.write = std::chrono::seconds(3);
        envelope.mail.sender = "s@x.test";
        envelope.recipients = {{"a@y.test", {}}};
    }
    void TearDown() override
    {
        // The level and the log function are process-wide, so both go back to what they were
        // before the next test runs.
        zx::util::set_log_level(previous_level_);
        zx::util::exchange_log_function(previous_log_);
    }

    void use_tls(const std::string& ca)
    {
        // The base fixture does not call this: its one row that reaches STARTTLS has the command
        // refused, so no handshake starts. The TLS fixture calls it from its SetUp.
        config->ssl_context =
            std::make_shared<boost::asio::ssl::context>(ks::service::util::make_client_ssl_context(ca));
    }

    // "OK", "ERROR <what>" or "PARTIAL <what> [deferred ...]"; "HANG" when no
    // completion came.
    std::string deliver(script_server_t& server)
    {
        // An empty outcome means that nothing has completed yet, and the wait below depends on it.
        // This works because a completion always writes some text, "OK" at the least.
        ks::util::stream_connector_t connector(io);
        std::string outcome;
        std::unique_ptr<session_t> session;
        connector.async_connect(
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.port()),
            [&](std::exception_ptr error, std::unique_ptr<ks::util::stream_socket_t> socket) {
                // The prefix differs from "ERROR", so a connection that never stood cannot pass
                // for an error the session reported.
                if (error) {
                    outcome = "CONNECT " + zx::util::exception_text(error);
                    return;
                }
                // The session is created only after the connection stands, and it lives in the
                // outer pointer so that it survives the return of this handler. The id "id-1"
                // appears in the log lines that the tests look for.
                session =
                    std::make_unique<session_t>(std::make_shared<const std::string>("id-1"), config, password, connect,
                                                envelope, std::make_unique<string_reader_t>(message), server_name);
                session->start(std::move(socket), [&](std::exception_ptr error) {
                    outcome = describe(error);
                    // The session is destroyed from inside its own completion, so it must not
                    // touch its members after the call. The outcome is stored first and this stays
                    // the last statement, since the function now running may belong to the
                    // session.
                    session.reset();  // as the sender service does
                });
            });
        if (!test::run_until(
                io, [&] { return !outcome.empty(); }, std::chrono::seconds(15)))
            outcome = "HANG";
        // After a hang the session still holds the socket. Dropping it closes the link, which lets
        // a script that waits for the close finish; joining first could block. After a normal
        // completion the pointer is already null and this does nothing.
        session.reset();
        server.join();
        return outcome;
    }

    static std::string describe(std::exception_ptr error)
    {
        // A null exception pointer is how the session reports success.
        if (!error)
            return "OK";
        // An exception pointer can be told apart by type only by throwing it again. Handlers are
        // tried in order, so the partial delivery comes first to keep its list of deferred
        // recipients; the general handler would give just the text.
        try {
            std::rethrow_exception(error);
        } catch (const proc::partial_delivery_error_t& e) {
            std::string out = std::string("PARTIAL ") + e.what() + " [";
            for (const auto& r : e.deferred())
                out += (out.back() == '[' ? "" : " ") + r.recipient;
            return out + "]";
        } catch (const std::exception& e) {
            return std::string("ERROR ") + e.what();
        }
    }

    std::vector<std::string> trace_lines() const
    {
        std::vector<std::string> out;
        // The space after the id matters. Warnings read "SMTP client id-1: recipient ..." with a
        // colon there, so they fail the prefix test and do not count as trace lines. The arrow
        // then picks out the lines for traffic in either direction.
        for (const auto& l : log)
            if (l.rfind("SMTP client id-1 ", 0) == 0 &&
                (l.find(" --> ") != std::string::npos || l.find(" <-- ") != std::string::npos))
                out.push_back(l);
        return out;
    }

    boost::asio::io_context io;
    std::shared_ptr<config_t> config = std::make_shared<config_t>();
    // No value means that the session has no credentials. Having one changes more than the AUTH
    // step: under IF_SUPPORTED a server without STARTTLS is then an error and no longer a reason
    // to go on in clear.
    std::optional<std::string> password;
    connect_t connect;
    envelope_t envelope;
    // Dot stuffing and the end marker are not part of this text; the session adds them on the way
    // out.
    std::string message = body;
    // The name the server certificate is checked against, and the source of the SNI value. The
    // connection goes to loopback whatever stands here, so a test can choose a mismatching name
    // freely. With an address, as here, no SNI is sent.
    std::string server_name = "127.0.0.1";
    std::vector<std::string> log;

private:
    zx::util::log_function_t previous_log_;
    int previous_level_ = 0;
};

struct row_t {
    const char* name;
    KestradConfig::RequireTLS require_tls;
    bool with_password;
    std::function<void(script_conn_t&)> script;
    // Compared as a prefix, so a row can stop before text it does not want to fix, as "ERROR End
    // of file [asio.misc:2" does.
    std::string want;
    std::string want_transcript;  // empty: not compared
};

TEST_F(ClientSessionTest, Dialogues)
{
    using C = script_conn_t;
    const auto N = KestradConfig::NEVER;
    const auto I = KestradConfig::IF_SUPPORTED;
    const auto A = KestradConfig::ALWAYS;
    // Shared by rows with and without PIPELINING, since the transcript records which bytes came
    // and not when. The timing has to be checked inside the scripts.
    const std::string full =
        "EHLO client.test\r\nMAIL FROM:<s@x.test>\r\nRCPT TO:<a@y.test>\r\nDATA\r\n" + body_on_wire + "QUIT\r\n";
    const std::vector<row_t> rows{
        {"esmtp without pipelining", N, false,
         [](C& c) {
             c.send("220 mx.test ESMTP\r\n");
             c.expect("EHLO client.test");
             c.send(ehlo_plain);
             c.expect("MAIL FROM:<s@x.test>");
             // MAIL has not been answered yet, so a further line in the buffer proves that the
             // client did not wait. The transcript would look the same in both cases.
             if (c.line_buffered())
                 throw test::script_error_t("RCPT sent before the MAIL reply without PIPELINING");
             serve_rest(c);
         },
         "OK", full},
        {"pipelining sends the transaction in one go", N, false,
         [](C& c) {
             // A greeting of two lines: the session must read on past "220-" to the line with "220
             // " before it sends EHLO.
             c.send("220-mx.test ESMTP\r\n220 welcome\r\n");
             c.expect("EHLO client.test");
             c.send(ehlo_pipelining);
             // Three commands are read before anything is answered. A client that waited for the
             // MAIL reply would leave both sides waiting until its time limit ended the delivery.
             c.expect("MAIL FROM:<s@x.test>");
             c.expect("RCPT TO:<a@y.test>");
             c.expect("DATA");  // all before any reply
             // Three replies arrive in one write, so the session has to split them and match them
             // to its commands in order: MAIL, RCPT, DATA.
             c.send("250 ok\r\n250 ok\r\n354 go\r\n");
             c.data_lines();
             c.send("250 queued\r\n");
             c.expect("QUIT");
             c.send("221 bye\r\n");
             c.wait_close();
         },
         "OK", full},
        {"ehlo refused: helo", I, false,
         [](C& c) {
             c.send("220 old.test\r\n");
             c.expect("EHLO client.test");
             // Falling back to HELO is possible here because IF_SUPPORTED without a password needs
             // nothing that only ESMTP can offer. The two rows after this one refuse EHLO where
             // that does not hold.
             c.send("502 5.5.2 what\r\n");
             c.expect("HELO client.test");
             c.send("250 old.test\r\n");
             c.expect("MAIL FROM:<s@x.test>");
             serve_rest(c);
         },
         "OK",
         "EHLO client.test\r\nHELO client.test\r\nMAIL FROM:<s@x.test>\r\nRCPT TO:<a@y.test>\r\nDATA\r\n" +
             body_on_wire + "QUIT\r\n"},
        {"ehlo refused with tls required", A, false,
         [](C& c) {
             c.send("220 old.test\r\n");
             c.expect("EHLO client.test");
             // HELO has no extensions, so STARTTLS could never be offered after it. Under ALWAYS
             // the session therefore gives up and does not try HELO.
             c.send("500 what\r\n");
             c.wait_close();
         },
         "ERROR server does not support ESMTP but it is required for TLS and authentication", "EHLO client.test\r\n"},
        {"ehlo refused with a password", N, true,
         [](C& c) {
             c.send("220 old.test\r\n");
             c.expect("EHLO client.test");
             // The policy is NEVER here, yet a configured password alone is enough to rule out
             // HELO.
             c.send("500 what\r\n");
             c.wait_close();
         },
         "ERROR server does not support ESMTP but it is required for TLS and authentication", "EHLO client.test\r\n"},
        {"if supported, not offered, no password: in clear", I, false,
         [](C& c) {
             c.send("220 mx.test\r\n");
             c.expect("EHLO client.test");
             c.send(ehlo_plain);
             c.expect("MAIL FROM:<s@x.test>");
             serve_rest(c);
         },
         "OK", full},
        {"never: no starttls and no auth even with a password", N, true,
         [](C& c) {
             c.send("220 mx.test\r\n");
             c.expect("EHLO client.test");
             // The server offers both STARTTLS and AUTH, and the next command must still be MAIL.
             // NEVER switches off TLS and with it the login, so the password stays unused.
             c.send(ehlo_tls);
             c.expect("MAIL FROM:<s@x.test>");
             serve_rest(c);
         },
         "OK", full},
        {"starttls refused under if supported", I, false,
         [](C& c) {
             c.send("220 mx.test\r\n");
             c.expect("EHLO client.test");
             c.send(ehlo_tls);
             c.expect("STARTTLS");
             // IF_SUPPORTED covers a server that does not offer TLS, not one that offers and then
             // refuses it: the delivery ends and does not go on in clear. The error takes the
             // reply apart, so "454 4.7.0 TLS not available" becomes "(4.7.0 TLS not available):
             // 454".
             c.send("454 4.7.0 TLS not available\r\n");
             c.wait_close();
         },
         "ERROR next hop refused STARTTLS (4.7.0 TLS not available): 454", "EHLO client.test\r\nSTARTTLS\r\n"},
        {"always, not offered", A, false,
         [](C& c) {
             c.send("220 mx.test\r\n");
             c.expect("EHLO client.test");
             c.send(ehlo_plain);
             c.wait_close();
         },
         "ERROR STARTTLS is not supported but is required", "EHLO client.test\r\n"},
        {"if supported, not offered, password", I, true,
         [](C& c) {
             c.send("220 mx.test\r\n");
             c.expect("EHLO client.test");
             // The same reply lets the row without a password go on in clear. With one, the
             // missing STARTTLS ends the session before MAIL, and the password is not sent.
             c.send(ehlo_plain);
             c.wait_close();
         },
         "ERROR server does not support STARTTLS but authentication is required", "EHLO client.test\r\n"},
        {"negative greeting", N, false,
         [](C& c) {
             c.send("554 5.3.2 not now\r\n");
             c.wait_close();
         },
         "ERROR next hop refused the connection (5.3.2 not now): 554", ""},
        {"helo refused", I, false,
         [](C& c) {
             c.send("220 old.test\r\n");
             c.expect("EHLO client.test");
             c.send("502 what\r\n");
             c.expect("HELO client.test");
             c.send("501 bad name\r\n");
             c.wait_close();
         },
         "ERROR next hop refused HELO (bad name): 501", ""},
        {"sender refused", N, false,
         [](C& c) {
             c.send("220 mx.test\r\n");
             c.expect("EHLO client.test");
             c.send(ehlo_plain);
             c.expect("MAIL FROM:<s@x.test>");
             c.send("553 5.1.8 bad sender\r\n");
             c.wait_close();
         },
         "ERROR next hop refused MAIL FROM (5.1.8 bad sender): 553", ""},
        {"data answered with 250", N, false,
         [](C& c) {
             c.send("220 mx.test\r\n");
             c.expect("EHLO client.test");
             c.send(ehlo_plain);
             c.expect("MAIL FROM:<s@x.test>");
             // 250 is a success code but not the 354 that DATA needs, so it counts as a refusal
             // and no body is sent.
             serve_rest(c, {"250 ok"}, "250 ok");
         },
         "ERROR next hop refused DATA (ok): 250", ""},
        {"body refused", N, false,
         [](C& c) {
             c.send("220 mx.test\r\n");
             c.expect("EHLO client.test");
             c.send(ehlo_plain);
             c.expect("MAIL FROM:<s@x.test>");
             serve_rest(c, {"250 ok"}, "354 go", "554 5.7.1 spam");
         },
         "ERROR next hop refused the message (5.7.1 spam): 554", ""},
        {"quit answered 550 still delivered", N, false,
         [](C& c) {
             c.send("220 mx.test\r\n");
             c.expect("EHLO client.test");
             c.send(ehlo_plain);
             c.expect("MAIL FROM:<s@x.test>");
             serve_rest(c, {"250 ok"}, "354 go", "250 queued", "550 odd");
         },
         "OK", full},
        {"link dropped after rcpt", N, false,
         [](C& c) {
             c.send("220 mx.test\r\n");
             c.expect("EHLO client.test");
             c.send(ehlo_plain);
             c.expect("MAIL FROM:<s@x.test>");
             c.send("250 ok\r\n");
             c.expect("RCPT TO:<a@y.test>");
             // A close before the body was accepted is an error whatever was answered before. A
             // later row closes after "250 queued" and still expects "OK".
             c.close();
         },
         "ERROR End of file [asio.misc:2", ""},
        {"link dropped in the body", N, false,
         [](C& c) {
             c.send("220 mx.test\r\n");
             c.expect("EHLO client.test");
             c.send(ehlo_plain);
             c.expect("MAIL FROM:<s@x.test>");
             c.send("250 ok\r\n");
             c.expect("RCPT TO:<a@y.test>");
             c.send("250 ok\r\n");
             c.expect("DATA");
             c.send("354 go\r\n");
             c.line();
             c.close();
         },
         "ERROR End of file [asio.misc:2", ""},
        {"link dropped after the body was accepted", N, false,
         [](C& c) {
             c.send("220 mx.test\r\n");
             c.expect("EHLO client.test");
             c.send(ehlo_plain);
             c.expect("MAIL FROM:<s@x.test>");
             c.send("250 ok\r\n");
             c.expect("RCPT TO:<a@y.test>");
             c.send("250 ok\r\n");
             c.expect("DATA");
             c.send("354 go\r\n");
             c.data_lines();
             c.send("250 queued\r\n");
             c.expect("QUIT");
             // The acceptance of the body settles the delivery. If losing the link at QUIT counted
             // as a failure, a message the next hop already has would be sent again.
             c.close();
         },
         "OK", full},
    };
    for (const auto& row : rows) {
        log.clear();
        // Each row works on its own copy, so changing the policy does not reach into a
        // configuration object handed to an earlier session. Values set in SetUp, such as the host
        // name and the limits, carry over.
        config = std::make_shared<config_t>(*config);
        config->require_tls = row.require_tls;
        password = row.with_password ? std::optional<std::string>("secret") : std::nullopt;
        // The server has to exist before deliver(), which asks it for the port to connect to.
        script_server_t server(row.script);
        const auto got = deliver(server);
        EXPECT_EQ(got.substr(0, row.want.size()), row.want) << row.name;
        // A mismatch in the script shows up here. Without this check a delivery could end with the
        // wanted text although the server had seen something unexpected.
        EXPECT_EQ(server.failure(), "") << row.name;
        if (!row.want_transcript.empty()) {
            EXPECT_EQ(server.transcript(), row.want_transcript) << row.name;
        }
    }
}

TEST_F(ClientSessionTest, Recipients)
{
    struct rrow_t {
        const char* name;
        std::vector<std::string> replies;  // one per recipient
        bool pipelining;
        std::string want;
        std::vector<std::string> want_log;  // the warning lines
    };
    // The rows fix how mixed answers combine. One accepted recipient and no deferred one is a
    // success, with a warning for the rejected address. A 4xx answer makes the delivery partial,
    // so that this recipient can be tried again. If all are rejected for good the whole delivery
    // fails, with the code of the last reply: 550 then 551 gives 551.
    const std::vector<rrow_t> rows{
        {"one of two rejected",
         {"250 ok", "550 5.1.1 unknown"},
         false,
         "OK",
         {"SMTP client id-1: recipient <b@y.test> rejected: 550 5.1.1 unknown"}},
        {"both rejected",
         {"550 no", "551 no"},
         false,
         "ERROR server rejected all recipients: 551 [SMTP:551]",
         {"SMTP client id-1: recipient <a@y.test> rejected: 550 no",
          "SMTP client id-1: recipient <b@y.test> rejected: 551 no"}},
        {"one deferred stays queued",
         {"452 4.2.2 full", "250 ok"},
         false,
         "PARTIAL next hop deferred 1 of 2 recipients [a@y.test]",
         {"SMTP client id-1: recipient <a@y.test> deferred: 452 4.2.2 full"}},
        {"all refused, one for now",
         {"450 busy", "550 no"},
         true,
         "PARTIAL server rejected all recipients [a@y.test]",
         {"SMTP client id-1: recipient <a@y.test> deferred: 450 busy",
          "SMTP client id-1: recipient <b@y.test> rejected: 550 no"}},
    };
    envelope.recipients = {{"a@y.test", {}}, {"b@y.test", {}}};
    for (const auto& row : rows) {
        log.clear();
        script_server_t server([&row](script_conn_t& c) {
            c.send("220 mx.test\r\n");
            c.expect("EHLO client.test");
            c.send(row.pipelining ? ehlo_pipelining : ehlo_plain);
            c.expect("MAIL FROM:<s@x.test>");
            // Only the first digits count, and the two addresses set above match the two replies
            // by position.
            const bool all_refused = row.replies[0][0] != '2' && row.replies[1][0] != '2';
            // Without PIPELINING the session knows both answers before it would send DATA, so it
            // must hang up at that point and DATA is not expected.
            if (all_refused && !row.pipelining) {
                c.send("250 ok\r\n");
                for (const auto& r : row.replies) {
                    c.line();
                    c.send(r + "\r\n");
                }
                c.wait_close();
                return;
            }
            // With PIPELINING the DATA command is already on its way when the refusals arrive. The
            // script reads it and answers 554 in the same write, four replies in all: MAIL, both
            // RCPTs and DATA.
            if (all_refused) {
                c.line();
                c.line();
                c.expect("DATA");
                c.send("250 ok\r\n" + row.replies[0] + "\r\n" + row.replies[1] + "\r\n554 no valid recipients\r\n");
                c.wait_close();
                return;
            }
            serve_rest(c, row.replies);
        });
        // Compared in full, unlike the dialogue table, so the recipient list and the code at the
        // end are checked too.
        EXPECT_EQ(deliver(server), row.want) << row.name;
        EXPECT_EQ(server.failure(), "") << row.name;
        std::vector<std::string> warnings;
        for (const auto& l : log)
            if (l.find(": recipient <") != std::string::npos)
                warnings.push_back(l);
        EXPECT_EQ(warnings, row.want_log) << row.name;
    }
}

TEST_F(ClientSessionTest, EnvelopeOnTheWire)
{
    // The sender's parameters are set to show that they are not passed on: the wanted line is a
    // bare "MAIL FROM:<>" although the server offers both 8BITMIME and SIZE. The recipient's
    // parameters do go out, after the path and in their order. The empty sender becomes the empty
    // path used for bounces.
    envelope.mail = {"", {"SIZE=1000", "BODY=8BITMIME"}};
    envelope.recipients = {{"a@y.test", {"NOTIFY=SUCCESS,FAILURE", "ORCPT=rfc822;a@y.test"}}, {"b@y.test", {}}};
    script_server_t server([](script_conn_t& c) {
        c.send("220 mx.test\r\n");
        c.expect("EHLO client.test");
        c.send(ehlo_plain);
        c.expect("MAIL FROM:<>");
        serve_rest(c, {"250 ok", "250 ok"});
    });
    EXPECT_EQ(deliver(server), "OK");
    EXPECT_EQ(server.failure(), "");
    EXPECT_EQ(server.transcript(), "EHLO client.test\r\nMAIL FROM:<>\r\n"
                                   "RCPT TO:<a@y.test> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;a@y.test\r\n"
                                   "RCPT TO:<b@y.test>\r\nDATA\r\n" +
                                       body_on_wire + "QUIT\r\n");
}

// An address that would not be one path on the wire (a hook added it, or an
// older entry holds it) never goes out: a recipient is refused alone, a
// sender ends the delivery as a refusal for good.
TEST_F(ClientSessionTest, AddressesThatAreNoPathNeverGoOut)
{
    struct row_t {
        const char* name;
        std::string sender;
        std::vector<std::string> recipients;
        std::string want;
        // An empty value has a second use: it tells the loop that the session must close after
        // EHLO without sending MAIL.
        std::string transcript;  // the commands the next hop saw, up to DATA
        std::vector<std::string> warnings;
    };
    // Put unchanged between "RCPT TO:<" and ">", this would read as four commands: RCPT for x@y,
    // RSET, MAIL from evil@z and RCPT for victim@z. The row shows that it reaches the log only,
    // with its line breaks escaped.
    const std::string injected = "x@y>\r\nRSET\r\nMAIL FROM:<evil@z>\r\nRCPT TO:<victim@z";
    // A refused recipient gets one warning with its reason, and control bytes are written as \x0D
    // and the like, so the warning stays on one line. Where an address has both a bracket and a
    // later space or line break, the bracket is named. The address with a NUL is built with its
    // length of 10, since a plain literal would end at the NUL. When no address is left, the
    // delivery fails with 553, a refusal for good.
    const std::vector<row_t> rows = {
        {"recipient with commands of its own",
         "s@x.test",
         {"a@y.test", injected},
         "OK",
         "MAIL FROM:<s@x.test>\r\nRCPT TO:<a@y.test>\r\nDATA\r\n",
         {"SMTP client id-1: recipient <x@y>\\x0D\\x0ARSET\\x0D\\x0AMAIL FROM:<evil@z>\\x0D\\x0ARCPT TO:<victim@z> "
          "rejected: angle bracket in address"}},
        {"recipients with NUL, TAB, DEL, a parameter, a bracket and nothing",
         "s@x.test",
         {std::string("a\0b@y.test", 10), "a\tb@y.test", "a\x7f@y.test", "x@y.test SIZE=1", "x@y> SIZE=1", "a>b@y.test",
          ""},
         "ERROR not sent to the next hop: no recipient address that can be sent: 553 [SMTP:553]",
         "",
         {"SMTP client id-1: recipient <a\\x00b@y.test> rejected: control byte in address",
          "SMTP client id-1: recipient <a\\x09b@y.test> rejected: control byte in address",
          "SMTP client id-1: recipient <a\\x7F@y.test> rejected: control byte in address",
          "SMTP client id-1: recipient <x@y.test SIZE=1> rejected: space outside a quoted local part",
          "SMTP client id-1: recipient <x@y> SIZE=1> rejected: angle bracket in address",
          "SMTP client id-1: recipient <a>b@y.test> rejected: angle bracket in address",
          "SMTP client id-1: recipient <> rejected: empty address"}},
        // The server keeps a quoted local part unquoted: it goes out quoted
        // again, or the next hop could only refuse what was accepted.
        {"local parts the server took quoted",
         "a b@x.test",
         {"a b@y.test", "a\"b@y.test", "a\\b@y.test", "a@b@y.test", "a NOTIFY=NEVER@y.test", "@y.test"},
         "OK",
         "MAIL FROM:<\"a b\"@x.test>\r\nRCPT TO:<\"a b\"@y.test>\r\nRCPT TO:<\"a\\\"b\"@y.test>\r\n"
         "RCPT TO:<\"a\\\\b\"@y.test>\r\nRCPT TO:<\"a@b\"@y.test>\r\nRCPT TO:<\"a NOTIFY=NEVER\"@y.test>\r\n"
         "RCPT TO:<\"\"@y.test>\r\nDATA\r\n",
         {}},
        {"atoms, UTF-8 and quoted local parts go as they are",
         "",
         {"a..b@y.test", "j\xc3\xb6rg@y.test", "\"a\\\"b\"@y.test", "postmaster", "@r.test:a@y.test"},
         "OK",
         "MAIL FROM:<>\r\nRCPT TO:<a..b@y.test>\r\nRCPT TO:<j\xc3\xb6rg@y.test>\r\nRCPT TO:<\"a\\\"b\"@y.test>\r\n"
         "RCPT TO:<postmaster>\r\nRCPT TO:<@r.test:a@y.test>\r\nDATA\r\n",
         {}},
        {"sender with a line break",
         "s@x.test>\r\nRSET",
         {"a@y.test"},
         "ERROR not sent to the next hop: sender <s@x.test>\\x0D\\x0ARSET> not sent: angle bracket in address: "
         "553 [SMTP:553]",
         "",
         {}},
        {"quoted local part with a space",
         "s@x.test",
         {"\"a b\"@y.test"},
         "OK",
         "MAIL FROM:<s@x.test>\r\nRCPT TO:<\"a b\"@y.test>\r\nDATA\r\n",
         {}},
    };
    for (const auto& row : rows) {
        log.clear();
        envelope.mail = {row.sender, {}};
        envelope.recipients.clear();
        for (const auto& r : row.recipients)
            envelope.recipients.push_back({r, {}});
        const bool sends = !row.transcript.empty();
        std::vector<std::string> rcpt_replies;
        // Counts the RCPT commands that should go out, to give serve_rest one "250 ok" for each.
        // The search restarts one past the last hit, so a match is not found twice. The row with
        // quoted local parts gives six, while the row with one bad address of two gives one.
        for (auto at = row.transcript.find("RCPT TO:"); at != std::string::npos;
             at = row.transcript.find("RCPT TO:", at + 1))
            rcpt_replies.push_back("250 ok");
        script_server_t server([sends, rcpt_replies](script_conn_t& c) {
            c.send("220 mx.test\r\n");
            c.expect("EHLO client.test");
            c.send(ehlo_plain);
            // With nothing that can be sent, the client is to hang up right after EHLO.
            if (!sends) {
                c.wait_close();
                return;
            }
            // MAIL is read without a check here because the sender differs by row; the transcript
            // comparison below covers it.
            c.line();
            serve_rest(c, rcpt_replies);
        });
        EXPECT_EQ(deliver(server), row.want) << row.name;
        EXPECT_EQ(server.failure(), "") << row.name;
        const std::string seen = server.transcript();
        // Keeps the transcript up to and including "DATA\r\n", which is 6 bytes, so the body and
        // QUIT need not be repeated in each row. If DATA never came, the whole transcript is
        // compared.
        EXPECT_EQ(seen.substr(0, seen.find("DATA\r\n") == std::string::npos ? seen.size() : seen.find("DATA\r\n") + 6),
                  "EHLO client.test\r\n" + row.transcript)
            << row.name;
        std::vector<std::string> warnings;
        for (const auto& l : log)
            if (l.find(": recipient <") != std::string::npos)
                warnings.push_back(l);
        EXPECT_EQ(warnings, row.warnings) << row.name;
    }
}

TEST_F(ClientSessionTest, NoRecipientsSendsNoTransaction)
{
    envelope.recipients.clear();
    script_server_t server([](script_conn_t& c) {
        c.send("220 mx.test\r\n");
        c.expect("EHLO client.test");
        // PIPELINING is offered on purpose: a session that sent its commands without first looking
        // at the recipients would put MAIL on the wire here, and the transcript would show it.
        c.send(ehlo_pipelining);
        c.wait_close();
    });
    EXPECT_EQ(deliver(server), "ERROR no recipients");
    EXPECT_EQ(server.failure(), "");
    EXPECT_EQ(server.transcript(), "EHLO client.test\r\n");
}

TEST_F(ClientSessionTest, Xforward)
{
    struct xrow_t {
        const char* name;
        bool xforwarded;
        std::string reply;
        std::string want_xforward;  // empty: none sent
        bool want_warning;
    };
    const std::vector<xrow_t> rows{
        {"facts from upstream are passed on", true, "250 ok",
         "XFORWARD NAME=client.example ADDR=192.0.2.7 PORT=4711 PROTO=ESMTP HELO=[UNAVAILABLE]", false},
        {"refused xforward is only logged", true, "550 5.5.1 no",
         "XFORWARD NAME=client.example ADDR=192.0.2.7 "
         "PORT=4711 PROTO=ESMTP HELO=[UNAVAILABLE]",
         true},
        {"own facts are not passed on", false, "250 ok", "", false},
    };
    for (const auto& row : rows) {
        log.clear();
        // Starts from empty facts in each row. No HELO name is set, and since the server lists
        // HELO among its attributes, the command carries HELO=[UNAVAILABLE] instead of leaving it
        // out.
        connect = {};
        connect.name = "client.example";
        connect.address = boost::asio::ip::make_address("192.0.2.7");
        connect.port = 4711;
        connect.proto = "ESMTP";
        // This flag alone decides whether the facts are passed on. The third row has the same name
        // and address with the flag off, and no XFORWARD may appear although the server offers it.
        connect.xforwarded = row.xforwarded;
        script_server_t server([&row](script_conn_t& c) {
            c.send("220 mx.test\r\n");
            c.expect("EHLO client.test");
            c.send("250-mx.test\r\n250-XFORWARD NAME ADDR PORT PROTO HELO\r\n250 PIPELINING\r\n");
            if (!row.want_xforward.empty()) {
                c.expect(row.want_xforward);
                c.expect("MAIL FROM:<s@x.test>");  // pipelined with it
                // MAIL was read before XFORWARD is answered, which proves that both were sent
                // together. A 550 here must not stop the transaction: the row still expects "OK"
                // and only a log line in addition.
                c.send(row.reply + "\r\n");
            } else {
                c.expect("MAIL FROM:<s@x.test>");
            }
            c.expect("RCPT TO:<a@y.test>");
            c.expect("DATA");
            c.send("250 ok\r\n250 ok\r\n354 go\r\n");
            c.data_lines();
            c.send("250 queued\r\n");
            c.expect("QUIT");
            c.send("221 bye\r\n");
            c.wait_close();
        });
        EXPECT_EQ(deliver(server), "OK") << row.name;
        EXPECT_EQ(server.failure(), "") << row.name;
        const bool warned = std::find(log.begin(), log.end(), "Cannot send xforward: 550") != log.end();
        EXPECT_EQ(warned, row.want_warning) << row.name;
    }
}

TEST_F(ClientSessionTest, TimeLimits)
{
    struct trow_t {
        const char* name;
        std::function<void(script_conn_t&)> script;
    };
    // The silences fall at three different waits: for the greeting, for the answer to a command
    // and for the answer after the body. They match the three limits shortened below.
    const std::vector<trow_t> rows{
        {"silent greeting", [](script_conn_t& c) { c.wait_close(); }},
        {"silent after the ehlo",
         [](script_conn_t& c) {
             c.send("220 mx.test\r\n");
             c.expect("EHLO client.test");
             c.wait_close();
         }},
        {"silent after the body",
         [](script_conn_t& c) {
             c.send("220 mx.test\r\n");
             c.expect("EHLO client.test");
             c.send(ehlo_pipelining);
             c.expect("MAIL FROM:<s@x.test>");
             c.expect("RCPT TO:<a@y.test>");
             c.expect("DATA");
             c.send("250 ok\r\n250 ok\r\n354 go\r\n");
             c.data_lines();
             c.wait_close();
         }},
    };
    // The write limit keeps its three seconds, as these scripts read what they are sent and stall
    // only on replies.
    config->time_limits.greeting = config->time_limits.command = config->time_limits.data_end =
        std::chrono::milliseconds(300);
    for (const auto& row : rows) {
        const auto started = std::chrono::steady_clock::now();
        script_server_t server(row.script);
        EXPECT_EQ(deliver(server), "ERROR no answer from the next hop: Connection timed out [system:110]") << row.name;
        EXPECT_EQ(server.failure(), "") << row.name;
        // The time-out text would be the same with the three seconds from SetUp. The elapsed time
        // shows that the shorter limit was the one in force.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << row.name;
    }

    // Slow but answering: each reply within the limit, the whole far beyond it.
    auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); };
    // Six pauses of 200 ms make about 1.2 seconds, four times the limit of 300 ms, and no single
    // wait reaches it. The delivery can succeed only if the time starts anew for each reply.
    script_server_t slow([&](script_conn_t& c) {
        pause();
        c.send("220 mx.test\r\n");
        c.expect("EHLO client.test");
        pause();
        c.send(ehlo_plain);
        c.expect("MAIL FROM:<s@x.test>");
        pause();
        c.send("250 ok\r\n");
        c.expect("RCPT TO:<a@y.test>");
        pause();
        c.send("250 ok\r\n");
        c.expect("DATA");
        pause();
        c.send("354 go\r\n");
        c.data_lines();
        pause();
        c.send("250 queued\r\n");
        c.expect("QUIT");
        c.send("221 bye\r\n");
        c.wait_close();
    });
    EXPECT_EQ(deliver(slow), "OK");
    EXPECT_EQ(slow.failure(), "");
}

// A next hop that answers whatever is written to an in-memory socket.
struct responder_t {
    // A plain pointer, because the wire's callback owns this responder. A shared pointer back to
    // the wire would form a cycle, and neither would be freed.
    test::wire_t* wire;  // which owns the responder
    // Holds the start of a line whose end has not been written yet. The session may split its
    // writes anywhere, so only complete lines are acted on.
    std::string pending;
    bool in_data = false;
    bool body_done = false;

    void operator()(const std::string& bytes)
    {
        pending += bytes;
        for (auto lf = pending.find('\n'); lf != std::string::npos; lf = pending.find('\n')) {
            const auto line = pending.substr(0, lf + 1);
            pending.erase(0, lf + 1);
            // Inside the body no line is a command, whatever it starts with, so this test comes
            // before the others. Content gets no reply until the lone dot.
            if (in_data) {
                if (line == ".\r\n") {
                    in_data = false;
                    // Set before the reply is pushed, so it means that the next hop has the
                    // message even if the session never gets to read the 250.
                    body_done = true;
                    wire->push("250 queued\r\n");
                }
            } else if (line.rfind("EHLO", 0) == 0) {
                wire->push("250-mx.test\r\n250 PIPELINING\r\n");
            } else if (line.rfind("DATA", 0) == 0) {
                in_data = true;
                wire->push("354 go\r\n");
            } else if (line.rfind("QUIT", 0) == 0) {
                wire->push("221 bye\r\n");
            } else {
                // Answers MAIL and RCPT alike, so both recipients are accepted.
                wire->push("250 ok\r\n");
            }
        }
    }
};

// Fail the Nth socket operation for every N: the delivery ends once, never
// hangs, and reports success only when the next hop has taken the message.
TEST_F(ClientSessionTest, FaultCount)
{
    envelope.recipients = {{"a@y.test", {}}, {"b@y.test", {}}};
    message = std::string(3000, 'm') + "\r\n";
    // Does one whole delivery on a new wire. The caller gets the number of socket operations in
    // ops and whether the next hop took the body in body_done.
    auto run = [&](int fail_at, int& ops, bool& body_done) {
        auto wire = std::make_shared<test::wire_t>();
        ops = 0;
        auto responder = std::make_shared<responder_t>();
        responder->wire = wire.get();
        wire->on_written = [responder](const std::string& b) { (*responder)(b); };
        int completions = 0;
        std::string outcome;
        auto session =
            std::make_unique<session_t>(std::make_shared<const std::string>("id-1"), config, password, connect,
                                        envelope, std::make_unique<string_reader_t>(message), server_name);
        session->start(std::make_unique<ks::test::failing_socket_t>(std::make_unique<test::fake_socket_t>(io, wire),
                                                                    fail_at, &ops),
                       [&](std::exception_ptr e) {
                           ++completions;
                           outcome = describe(e);
                           session.reset();
                       });
        wire->push("220 mx.test\r\n");
        if (!test::run_until(
                io, [&] { return completions > 0; }, std::chrono::seconds(5)))
            outcome = "HANG";
        // The wait stops at the first completion. Restarting and polling runs the handlers still
        // queued, so a second completion would be counted. The restart is needed because a context
        // that has run out of work returns from poll() at once.
        io.restart();
        io.poll();
        EXPECT_EQ(completions, 1) << "fault at " << fail_at;
        body_done = responder->body_done;
        return outcome;
    };
    int total = 0;
    bool body_done = false;
    // Position 0 matches no operation, so this run is free of faults. Its count of operations sets
    // the upper bound of the loop below.
    ASSERT_EQ(run(0, total, body_done), "OK");
    ASSERT_TRUE(body_done);
    // Guards the loop itself: with too small a count it would pass after testing next to nothing.
    ASSERT_GT(total, 8);
    for (int n = 1; n <= total; ++n) {
        int ops = 0;
        const auto outcome = run(n, ops, body_done);
        // A fault late in the dialogue, such as at QUIT, may still end in success, so "OK" is
        // allowed as long as the body was taken. A fault that does end the delivery must surface
        // as the connection reset and not as some later error.
        if (outcome == "OK")
            EXPECT_TRUE(body_done) << "fault at " << n << ": success without the message";
        else
            EXPECT_EQ(outcome.rfind("ERROR Connection reset by peer", 0), 0u) << "fault at " << n << ": " << outcome;
    }
}

// ---- TLS

class ClientTlsTest : public ClientSessionTest {
protected:
    void SetUp() override
    {
        // The base has to run first: it sets the policy to NEVER, which would otherwise overwrite
        // the one chosen below.
        ClientSessionTest::SetUp();
        use_tls(test::test_certs().ca);
        config->require_tls = KestradConfig::IF_SUPPORTED;
    }

    // STARTTLS with the given certificate, then the rest as the function says.
    static std::function<void(script_conn_t&)> tls_script(std::string cert, std::string key,
                                                          std::function<void(script_conn_t&)> after)
    {
        // The certificate, key and function are captured by value, since the script runs after
        // this function has returned.
        return [cert, key, after](script_conn_t& c) {
            c.send("220 mx.test\r\n");
            c.expect("EHLO client.test");
            c.send(ehlo_tls);
            c.expect("STARTTLS");
            c.send("220 2.0.0 go ahead\r\n");
            // The handshake must start right after the 220, as the client begins TLS once it has
            // read that reply. The function called next has to expect a second EHLO, because what
            // was offered in clear no longer counts.
            c.starttls(cert, key);
            after(c);
        };
    }
};

TEST_F(ClientTlsTest, StartTlsThenEhloAgainThenAuthPlain)
{
    const auto& certs = test::test_certs();
    password = "secret";
    // Turns on the trace that the second half of this test reads; the fixture's log level already
    // lets it through.
    config->debug_ipc = true;
    server_name = "mx.test";
    connect.xforwarded = true;
    connect.address = boost::asio::ip::make_address("192.0.2.7");
    script_server_t server(tls_script(certs.server_cert, certs.server_key, [](script_conn_t& c) {
        c.expect("EHLO client.test");
        // XFORWARD and PIPELINING appear only in this second reply. The commands below can come
        // out as expected only if the session took its list of extensions from here.
        c.send("250-mx.test\r\n250-XFORWARD ADDR\r\n250-PIPELINING\r\n250 AUTH LOGIN PLAIN\r\n");
        c.expect(auth_line);
        // AUTH is answered before the transaction is read, while the four commands from XFORWARD
        // to DATA are answered together afterwards.
        c.send("235 2.7.0 ok\r\n");
        c.expect("XFORWARD ADDR=192.0.2.7");
        c.expect("MAIL FROM:<s@x.test>");
        c.expect("RCPT TO:<a@y.test>");
        c.expect("DATA");
        c.send("250 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n");
        c.data_lines();
        c.send("250 queued\r\n");
        c.expect("QUIT");
        c.send("221 bye\r\n");
        c.wait_close();
    }));
    EXPECT_EQ(deliver(server), "OK");
    EXPECT_EQ(server.failure(), "");
    EXPECT_EQ(server.sni(), "mx.test");
    // The "<TLS>" mark shows where the encrypted part begins: the credentials, the addresses and
    // the body all come after it.
    EXPECT_EQ(server.transcript(), "EHLO client.test\r\nSTARTTLS\r\n<TLS>EHLO client.test\r\n" + auth_line +
                                       "\r\nXFORWARD ADDR=192.0.2.7\r\nMAIL FROM:<s@x.test>\r\nRCPT TO:<a@y.test>\r\n"
                                       "DATA\r\n" +
                                       body_on_wire + "QUIT\r\n");
    // The trace masks the credentials and the body.
    const auto trace = trace_lines();
    // Looks for the encoded credentials without their padding, and for a word of the body, in each
    // trace line. The counts that follow make sure that the masked lines are really there, since
    // an empty trace would pass this loop.
    for (const auto& l : trace) {
        EXPECT_EQ(l.find("AHNAeC50ZXN0AHNlY3JldA"), std::string::npos) << l;
        EXPECT_EQ(l.find("hello"), std::string::npos) << l;
    }
    auto count = [&](const std::string& line) { return std::count(trace.begin(), trace.end(), line); };
    EXPECT_EQ(count("SMTP client id-1 --> *** AUTH string ***"), 1);
    EXPECT_EQ(count("SMTP client id-1 --> *** message body ***"), 1);
    EXPECT_EQ(count("SMTP client id-1 --> STARTTLS"), 1);
    EXPECT_EQ(count("SMTP client id-1 <-- 235 2.7.0 ok"), 1);
    EXPECT_EQ(count("SMTP client id-1 --> QUIT"), 1);
    // Goes through the whole log and not just the trace, so a warning or error that held the
    // password in clear would be found as well.
    for (const auto& l : log)
        EXPECT_EQ(l.find("secret"), std::string::npos) << l;
}

TEST_F(ClientTlsTest, WithoutPasswordEhloAgainAndNoAuth)
{
    const auto& certs = test::test_certs();
    script_server_t server(tls_script(certs.server_cert, certs.server_key, [](script_conn_t& c) {
        c.expect("EHLO client.test");
        c.send(ehlo_plain);  // no PIPELINING after TLS: one command per round trip
        c.expect("MAIL FROM:<s@x.test>");
        if (c.line_buffered())
            throw test::script_error_t("pipelined although the EHLO after TLS did not offer it");
        serve_rest(c);
    }));
    EXPECT_EQ(deliver(server), "OK");
    EXPECT_EQ(server.failure(), "");
    EXPECT_EQ(server.sni(), "") << "no SNI for an IP address";
    EXPECT_EQ(server.transcript(), "EHLO client.test\r\nSTARTTLS\r\n<TLS>EHLO client.test\r\nMAIL FROM:<s@x.test>\r\n"
                                   "RCPT TO:<a@y.test>\r\nDATA\r\n" +
                                       body_on_wire + "QUIT\r\n");
}

TEST_F(ClientTlsTest, Refusals)
{
    const auto& certs = test::test_certs();
    struct trow_t {
        const char* name;
        std::string cert, key, server_name;
        bool with_password;
        // Also selects the script: empty means that the client must break off the handshake,
        // otherwise this is the answer to the second EHLO.
        std::string ehlo_after;  // empty: the handshake is to fail
        std::string auth_reply;
        std::string want;
    };
    const std::vector<trow_t> rows{
        {"untrusted certificate", certs.rogue_cert, certs.rogue_key, "mx.test", false, "", "",
         "ERROR TLS handshake: certificate verify failed"},
        {"name mismatch", certs.server_cert, certs.server_key, "other.test", false, "", "",
         "ERROR TLS handshake: certificate verify failed"},
        {"address mismatch", certs.server_cert, certs.server_key, "127.0.0.2", false, "", "",
         "ERROR TLS handshake: certificate verify failed"},
        {"plain not offered", certs.server_cert, certs.server_key, "127.0.0.1", true,
         "250-mx.test\r\n250 AUTH LOGIN CRAM-MD5\r\n", "", "ERROR no supported authentication methods"},
        {"auth refused", certs.server_cert, certs.server_key, "127.0.0.1", true, ehlo_auth, "535 5.7.8 bad credentials",
         "ERROR next hop refused AUTH (5.7.8 bad credentials): 535"},
        {"ehlo after tls refused", certs.server_cert, certs.server_key, "127.0.0.1", false, "502 what\r\n", "",
         "ERROR server does not support ESMTP but it is required for TLS and authentication"},
    };
    for (const auto& row : rows) {
        server_name = row.server_name;
        password = row.with_password ? std::optional<std::string>("secret") : std::nullopt;
        std::function<void(script_conn_t&)> script;
        if (row.ehlo_after.empty()) {
            script = [&row](script_conn_t& c) {
                c.send("220 mx.test\r\n");
                c.expect("EHLO client.test");
                c.send(ehlo_tls);
                c.expect("STARTTLS");
                c.send("220 go\r\n");
                // The server's side of a handshake that the client breaks off throws, and here
                // that is the wanted result. The throw for a handshake that succeeded stands
                // outside the try block, or the handler would swallow it.
                try {
                    c.starttls(row.cert, row.key);
                } catch (const test::script_error_t&) {
                    return;  // the client gave up on the handshake, as it should
                }
                throw test::script_error_t("handshake succeeded");
            };
        } else {
            script = tls_script(row.cert, row.key, [&row](script_conn_t& c) {
                c.expect("EHLO client.test");
                c.send(row.ehlo_after);
                // An empty reply means that no AUTH is expected: the client finds no method it can
                // use, or has already given up at EHLO.
                if (!row.auth_reply.empty()) {
                    c.expect(auth_line);
                    c.send(row.auth_reply + "\r\n");
                }
                c.wait_close();
            });
        }
        script_server_t server(script);
        EXPECT_EQ(deliver(server).substr(0, row.want.size()), row.want) << row.name;
        EXPECT_EQ(server.failure(), "") << row.name;
    }
}

// A next hop whose certificate does not verify never takes a message; with
// IF_SUPPORTED (the policy of a content filter's reinjection) the error, and
// so the deferral's log line, says what to change. ALWAYS asked for the check.
TEST_F(ClientTlsTest, UnverifiedCertificateSaysWhatToChange)
{
    const auto& certs = test::test_certs();
    // The error text must hold this word for word. It is built here once and searched for in rows
    // that want it and in the one that does not.
    const std::string hint = "for a loopback reinjection listener set smtp_require_tls: NEVER, or -o "
                             "smtpd_tls_security_level=none on that Postfix listener";
    struct vrow_t {
        const char* name;
        KestradConfig::RequireTLS require;
        std::string cert, key, server_name;
        bool want_hint;
    };
    // Both ways of failing under IF_SUPPORTED are covered, an unknown issuer and a wrong name. The
    // third row fails like the first and differs only in the policy, so a missing hint there can
    // come only from ALWAYS.
    const std::vector<vrow_t> rows{
        {"if supported, self-signed", KestradConfig::IF_SUPPORTED, certs.rogue_cert, certs.rogue_key, "mx.test", true},
        {"if supported, name mismatch", KestradConfig::IF_SUPPORTED, certs.server_cert, certs.server_key, "other.test",
         true},
        {"always", KestradConfig::ALWAYS, certs.rogue_cert, certs.rogue_key, "mx.test", false},
    };
    for (const auto& row : rows) {
        config = std::make_shared<config_t>(*config);
        config->require_tls = row.require;
        server_name = row.server_name;
        script_server_t server([&row](script_conn_t& c) {
            c.send("220 mx.test\r\n");
            c.expect("EHLO client.test");
            c.send(ehlo_tls);
            c.expect("STARTTLS");
            c.send("220 go\r\n");
            try {
                c.starttls(row.cert, row.key);
            } catch (const test::script_error_t&) {
                return;
            }
            throw test::script_error_t("handshake succeeded");
        });
        const auto got = deliver(server);
        // 46 is the length of the text compared, so whatever follows, the hint included, is left
        // to the next check.
        EXPECT_EQ(got.substr(0, 46), "ERROR TLS handshake: certificate verify failed") << row.name;
        EXPECT_EQ(got.find(hint) != std::string::npos, row.want_hint) << row.name << ": " << got;
        EXPECT_EQ(server.failure(), "") << row.name;
    }
}

TEST_F(ClientTlsTest, TraceOfTheContent)
{
    struct lrow_t {
        const char* name;
        // Lifts the mask from the message body only. The credentials must stay masked in both
        // rows.
        bool trace_content;
        int level;
        bool want_body;
        bool want_any;
    };
    const std::vector<lrow_t> rows{
        {"content traced, auth still masked", true, 0, true, true},
        {"threshold above debug: nothing", false, 1, false, false},
    };
    const auto& certs = test::test_certs();
    for (const auto& row : rows) {
        log.clear();
        config = std::make_shared<config_t>(*config);
        config->debug_ipc = true;
        config->trace_content = row.trace_content;
        // With the threshold at 1 no trace line may be logged, although debug_ipc is on in both
        // rows. TearDown restores the level afterwards.
        zx::util::set_log_level(row.level);
        password = "secret";
        script_server_t server(tls_script(certs.server_cert, certs.server_key, [](script_conn_t& c) {
            c.expect("EHLO client.test");
            c.send(ehlo_auth);
            c.expect(auth_line);
            c.send("235 ok\r\n");
            c.expect("MAIL FROM:<s@x.test>");
            c.expect("RCPT TO:<a@y.test>");
            c.expect("DATA");
            c.send("250 ok\r\n250 ok\r\n354 go\r\n");
            c.data_lines();
            c.send("250 queued\r\n");
            c.expect("QUIT");
            c.send("221 bye\r\n");
            c.wait_close();
        }));
        EXPECT_EQ(deliver(server), "OK") << row.name;
        const auto trace = trace_lines();
        EXPECT_EQ(!trace.empty(), row.want_any) << row.name;
        // The body is traced as it goes over the wire, so the line to look for is the stuffed
        // "..dot" and not ".dot". Two lines are checked, one from the headers and one from the
        // text.
        const bool body_seen = std::find(trace.begin(), trace.end(), "SMTP client id-1 --> ..dot") != trace.end() &&
                               std::find(trace.begin(), trace.end(), "SMTP client id-1 --> Subject: t") != trace.end();
        EXPECT_EQ(body_seen, row.want_body) << row.name;
        if (row.want_any) {
            EXPECT_EQ(std::count(trace.begin(), trace.end(), "SMTP client id-1 --> *** AUTH string ***"), 1)
                << row.name;
        }
        // Runs for both rows, so the encoded credentials may not appear in the log even when the
        // content is traced.
        for (const auto& l : log)
            EXPECT_EQ(l.find("AHNAeC50ZXN0AHNlY3JldA"), std::string::npos) << row.name << ": " << l;
    }
}

}  // namespace
}  // namespace ks::smtp::client
