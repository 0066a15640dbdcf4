/*
 * Checks the mail queue client against a scripted service in the same process and on the same
 * io_context. A request makes the client ask the provider for a link; the test then reads the
 * frames at the peer's end, writes answers by hand and runs the loop until the callback has filled
 * an outcome. A link has to be requested before connect() or peer() can be used, and its first
 * frame is a subscription, which tests take off before they look at requests. Serials count from 1
 * on each link, which is why the answers can be written with fixed numbers.
 */
#include "mailq/mailq.hpp"

#include "fake_service.hpp"
#include "foundation/memory/const_buffer.hpp"
#include "foundation/zx/error.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>

namespace {

using namespace ks::mailq::test;
using ks::mailq::mailq_t;

// Records every callback of the client's requests by serial order of issue.
struct outcome_t {
    // Kept apart from error, because a null error means success only once the callback has run.
    bool called = false;
    std::exception_ptr error;
    mq::Entry entry;
    // Owned by the outcome from the moment a callback stores it.
    int fd = -1;
    std::uint64_t id = 0;
    std::vector<mq::QueueKey> keys;
    // A copied outcome would close the same descriptor twice, so tests keep references to the ones
    // in outcomes_.
    ~outcome_t()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Issues requests through small wrappers, each of which returns at once with the outcome that its
// callback will fill. Further calls do not invalidate the references.
class mailq_test : public ::testing::Test {
public:
    mailq_test() : provider_(loop_), client_(std::make_unique<mailq_t>(loop_, provider_)) {}

    outcome_t& get(std::uint64_t id)
    {
        auto& o = add();
        client_->get_entry(id, [&o](std::exception_ptr e, mq::Entry entry, zx::util::scoped_fd_t fd) {
            // release() passes the descriptor to the outcome; otherwise it would be closed when
            // the callback's parameter goes.
            o.called = true, o.error = e, o.entry = std::move(entry), o.fd = fd.release();
        });
        return o;
    }
    outcome_t& put(int fd)
    {
        auto& o = add();
        mq::Entry entry;
        entry.set_session_id("s1");
        entry.set_message_size(5);
        // The descriptor is given away here: it closes when the last holder of the shared pointer
        // lets go.
        client_->put_entry(mq::SMTP_FRESH, entry, std::make_shared<zx::util::scoped_fd_t>(fd),
                           [&o](std::exception_ptr e, std::uint64_t id) { o.called = true, o.error = e, o.id = id; });
        return o;
    }
    outcome_t& update(std::uint64_t id)
    {
        auto& o = add();
        mq::EntryUpdate u;
        u.set_attempts(3);
        // The null buffer means that no new message file goes with the update.
        client_->update_entry(id, u, nullptr, [&o](std::exception_ptr e) { o.called = true, o.error = e; });
        return o;
    }
    outcome_t& remove(std::uint64_t id)
    {
        auto& o = add();
        client_->remove_entry(id, [&o](std::exception_ptr e) { o.called = true, o.error = e; });
        return o;
    }
    outcome_t& ids()
    {
        auto& o = add();
        client_->get_entry_ids(mq::BCC_FRESH, boost::none, 100, 0,
                               [&o](std::exception_ptr e, std::vector<mq::QueueKey> k) {
                                   o.called = true, o.error = e, o.keys = std::move(k);
                               });
        return o;
    }
    // The callbacks capture the outcome by reference, so it is allocated on its own and does not
    // move when the vector grows.
    outcome_t& add() { return *outcomes_.emplace_back(std::make_unique<outcome_t>()); }

    // Sets only the tag and serial. Tests add the fields that a kind needs, or leave them out to
    // make a malformed answer.
    static answer_t answer(answer_t::Tag tag, std::uint32_t serial)
    {
        answer_t a;
        a.set_tag(tag);
        a.set_serial(serial);
        return a;
    }

    static int memfd_with(const std::string& bytes)
    {
        int fd = ::memfd_create("msg", MFD_CLOEXEC);
        // The write leaves the file offset at the end, so a reader has to give its own position.
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        return fd;
    }

    // False when the time limit of run_until passes without a callback.
    bool settled(const outcome_t& o)
    {
        return run_until(loop_, [&] { return o.called; });
    }

protected:
    boost::asio::io_context loop_;
    provider_t provider_;
    // Declared after the loop and the provider it refers to, and so destroyed before them.
    std::unique_ptr<mailq_t> client_;
    // Destroyed before client_, so callbacks still pending then refer to outcomes that are gone.
    // This relies on a dying client dropping its callbacks uncalled, which a test below checks.
    std::vector<std::unique_ptr<outcome_t>> outcomes_;
};

TEST_F(mailq_test, requests_made_before_the_link_follow_the_subscription_in_order)
{
    // Only this request gets an answer, so only its outcome is kept.
    auto& p = put(memfd_with("hello world"));
    get(7);
    remove(9);
    EXPECT_EQ(provider_.calls, 1) << "one link request for three requests";
    peer_t& peer = provider_.connect();

    auto sub = peer.next(loop_);
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->message.tag(), request_t::SUBSCRIBE_TO_QUEUE_CHANGES);
    // The subscription takes no serial, so the first real request still gets 1.
    EXPECT_FALSE(sub->message.has_serial());

    struct want_t {
        request_t::Tag tag;
        bool fd;
    };
    std::vector<want_t> wants = {{request_t::PUT_ENTRY_REQUEST, true},
                                 {request_t::GET_ENTRY_REQUEST, false},
                                 {request_t::REMOVE_ENTRY_REQUEST, false}};
    // The loop index gives the serial: the put at i = 0 is 1, the get is 2 and the removal is 3.
    for (std::size_t i = 0; i < wants.size(); ++i) {
        auto f = peer.next(loop_);
        ASSERT_TRUE(f) << "request " << i + 1;
        EXPECT_EQ(f->message.tag(), wants[i].tag) << "request " << i + 1;
        EXPECT_EQ(f->message.serial(), i + 1);
        EXPECT_EQ(f->fd >= 0, wants[i].fd) << "request " << i + 1;
        if (f->fd >= 0) {
            char buf[32] = {};
            // pread() from 0 is needed because the received descriptor shares its offset with the
            // one written to, and that stands at the end, after 11 bytes.
            EXPECT_EQ(::pread(f->fd, buf, sizeof buf, 0), 11);
            EXPECT_STREQ(buf, "hello world");
            ::close(f->fd);
        }
        // Exactly the fields of the request kind and no others.
        const auto& m = f->message;
        // The put carries status and entry but no id, since the service assigns that in its
        // answer. The other two carry only an id, 7 at i = 1 and 9 at i = 2.
        if (m.tag() == request_t::PUT_ENTRY_REQUEST)
            EXPECT_TRUE(m.has_status() && m.has_entry() && !m.has_entry_id() && !m.has_entry_update());
        else
            EXPECT_TRUE(m.has_entry_id() && m.entry_id() == (i == 1 ? 7u : 9u) && !m.has_status() && !m.has_entry());
    }
    // Serial 1 belongs to the put, so the id 42 must reach that callback although two later
    // requests are still open.
    peer.send([] {
        auto a = answer(answer_t::PUT_ENTRY_RESPONSE, 1);
        a.set_entry_id(42);
        return a;
    }());
    ASSERT_TRUE(settled(p));
    EXPECT_FALSE(p.error);
    EXPECT_EQ(p.id, 42u);
}

// A shared entry is sent as it is and let go of once written, whether the
// link was there or came later: the store takes it back without a copy.
TEST_F(mailq_test, a_shared_entry_is_the_callers_alone_when_the_answer_comes)
{
    // Covers both ways to the socket: a put written to a link that is already up, and one that has
    // to wait in the client until the link comes.
    for (const bool link_first : {false, true}) {
        SCOPED_TRACE(link_first ? "link first" : "link later");
        provider_t provider(loop_);
        mailq_t client(loop_, provider);
        peer_t* peer = nullptr;
        if (link_first) {
            // Serves only to make the client ask for a link; it is never answered.
            client.remove_entry(1, [](std::exception_ptr) {});
            peer = &provider.connect();
            peer->next(loop_);  // subscription
            peer->next(loop_);  // the removal
        }
        auto entry = std::make_shared<mq::Entry>();
        entry->set_session_id("shared");
        long owners_at_answer = 0;
        bool answered = false;
        client.put_entry(mq::SMTP_FRESH, entry, std::make_shared<zx::util::scoped_fd_t>(memfd_with("x")),
                         [&](std::exception_ptr e, std::uint64_t) {
                             EXPECT_FALSE(e);
                             // Counted inside the callback, where the test's own pointer must be
                             // the only one left. Had the client still held the entry at that
                             // point, the count would be at least 2.
                             owners_at_answer = entry.use_count();
                             answered = true;
                         });
        // Here the put was issued before the link existed, so the subscription comes ahead of it.
        if (!peer) {
            peer = &provider.connect();
            peer->next(loop_);  // subscription
        }
        auto f = peer->next(loop_);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->message.entry().session_id(), "shared");
        if (f->fd >= 0)
            ::close(f->fd);
        // The serial is taken from the frame because it differs by case: 2 when the removal went
        // first, 1 when the put is the first request.
        auto a = answer(answer_t::PUT_ENTRY_RESPONSE, f->message.serial());
        a.set_entry_id(3);
        peer->send(a);
        ASSERT_TRUE(run_until(loop_, [&] { return answered; }));
        EXPECT_EQ(owners_at_answer, 1);
    }
}

TEST_F(mailq_test, provider_failure_fails_every_request_in_serial_order_and_the_next_starts_over)
{
    std::vector<int> order;
    // Records i for a failure and -1 for a success, so the vector shows both the order and the
    // kind of each outcome.
    for (int i = 0; i < 3; ++i)
        client_->remove_entry(i, [&order, i](std::exception_ptr e) { order.push_back(e ? i : -1); });
    // The provider calls the client directly, and the order is checked without running the loop:
    // all three callbacks must have run before fail() returns.
    provider_.fail(std::make_exception_ptr(std::runtime_error("Cannot connect to /nowhere")));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(client_->pending(), 0u);

    remove(5);
    // The failed attempt must not leave the client waiting for a link that will never come, so a
    // new request asks again.
    EXPECT_EQ(provider_.calls, 2);
    peer_t& peer = provider_.connect();
    peer.next(loop_);  // subscription
    auto f = peer.next(loop_);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->message.serial(), 1u) << "a new link counts from 1";
}

TEST_F(mailq_test, bad_answers_end_the_link_and_fail_what_is_pending)
{
    struct row_t {
        const char* name;
        // Returns a reference to the outcome inside the fixture, which stays valid while the row
        // is checked.
        std::function<outcome_t&(mailq_test&)> request;  // the request the answer is aimed at (serial 1)
        std::function<void(peer_t&)> answer;
        std::string want_error;  // "" for success
        bool link_kept;
    };
    // Packs an answer into a function that sends it later, when the row's peer exists.
    auto send = [](answer_t a, int fd = -1) { return [a, fd](peer_t& p) { p.send(a, fd); }; };
    auto with_id = [](answer_t a) {
        a.set_entry_id(1);
        return a;
    };
    auto with_entry = [](answer_t a) {
        // Setting the size, even to 0, makes the entry present, so the missing descriptor is the
        // only thing wrong with the answer.
        a.mutable_entry()->set_message_size(0);
        return a;
    };
    auto alarm = [](zx::ErrorCode code, const char* what) {
        answer_t a = answer(answer_t::ALARM, 1);
        a.mutable_error()->set_code(code);
        // Without a text the client has to fall back on the description of the code, as the
        // "Record not found" row expects.
        if (what)
            a.mutable_error()->set_what(what);
        return a;
    };
    // An alarm fails only the request it names, while an answer that breaks the protocol ends the
    // link and fails everything pending. Remove and update answers can stand in for each other,
    // since both callbacks take just an error; a put answer to a get cannot. The lambdas spell out
    // their reference return type because a deduced one would be a copy of the outcome.
    std::vector<row_t> rows = {
        {"answer to the right serial", [](auto& t) -> outcome_t& { return t.remove(1); },
         send(answer(answer_t::REMOVE_ENTRY_RESPONSE, 1)), "", true},
        {"update answer completes a remove", [](auto& t) -> outcome_t& { return t.remove(1); },
         send(answer(answer_t::UPDATE_ENTRY_RESPONSE, 1)), "", true},
        {"unknown serial", [](auto& t) -> outcome_t& { return t.remove(1); },
         send(answer(answer_t::REMOVE_ENTRY_RESPONSE, 7)), "map::at", false},
        {"wrong kind", [](auto& t) -> outcome_t& { return t.get(1); },
         send(with_id(answer(answer_t::PUT_ENTRY_RESPONSE, 1))), "boost::bad_get: failed value get using boost::get",
         false},
        {"get answer without descriptor", [](auto& t) -> outcome_t& { return t.get(1); },
         send(with_entry(answer(answer_t::GET_ENTRY_RESPONSE, 1))), "GET_ENTRY_RESPONSE does not have fd", false},
        {"get answer without entry", [](auto& t) -> outcome_t& { return t.get(1); },
         [](peer_t& p) { p.send(answer(answer_t::GET_ENTRY_RESPONSE, 1), memfd_with("x")); },
         "message mq.MailQuarantine2KestradMessage tagged GET_ENTRY_RESPONSE does not have field entry set", false},
        {"put answer without id", [](auto& t) -> outcome_t& { return t.put(memfd_with("12345")); },
         send(answer(answer_t::PUT_ENTRY_RESPONSE, 1)),
         "message mq.MailQuarantine2KestradMessage tagged PUT_ENTRY_RESPONSE does not have field entry_id set", false},
        {"notification without status", [](auto& t) -> outcome_t& { return t.ids(); },
         [](peer_t& p) {
             // No serial is set, as a notification answers no request. The failure reaches the
             // target only because the whole link goes down.
             answer_t a;
             a.set_tag(answer_t::QUEUE_CHANGE_NOTIFICATION);
             p.send(a);
         },
         "message mq.MailQuarantine2KestradMessage tagged QUEUE_CHANGE_NOTIFICATION does not have field status set",
         false},
        {"bytes that do not parse", [](auto& t) -> outcome_t& { return t.ids(); },
         [](peer_t& p) { p.send_raw("\xff\xff\xff"); }, "mq.MailQuarantine2KestradMessage: invalid message format",
         false},
        // The tag enum is closed: an unknown tag fails the parse of its required field.
        {"tag 9", [](auto& t) -> outcome_t& { return t.ids(); },
         [](peer_t& p) { p.send_raw(std::string("\x08\x09\x10\x01", 4)); },
         "mq.MailQuarantine2KestradMessage: invalid message format", false},
        {"alarm with text", [](auto& t) -> outcome_t& { return t.get(1); },
         send(alarm(zx::EC_IO_ERROR, "disk on fire")), "disk on fire", true},
        {"alarm with code only", [](auto& t) -> outcome_t& { return t.get(1); },
         send(alarm(zx::EC_RECORD_NOT_FOUND, nullptr)), "Record not found", true},
        {"descriptor beside another answer is not used", [](auto& t) -> outcome_t& { return t.update(1); },
         [](peer_t& p) { p.send(answer(answer_t::UPDATE_ENTRY_RESPONSE, 1), memfd_with("x")); }, "", true},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        provider_.auto_connect = true;
        // With auto_connect on, the link is up by the time this returns, so peer() below is the
        // end that belongs to this row.
        outcome_t& target = row.request(*this);
        // Shows whether a failure stays with the target or spreads to the other requests on the
        // link.
        outcome_t& bystander = ids();  // serial 2, never answered
        peer_t& peer = provider_.peer();
        // All three frames are read before answering, so both requests are known to be on the wire
        // when the answer arrives.
        ASSERT_TRUE(peer.next(loop_));  // subscription
        ASSERT_TRUE(peer.next(loop_));
        ASSERT_TRUE(peer.next(loop_));
        row.answer(peer);
        ASSERT_TRUE(settled(target)) << "no callback";
        EXPECT_EQ(what(target.error), row.want_error);
        if (row.want_error.empty()) {
            EXPECT_EQ(target.fd, -1);
        } else {
            // A failed callback must still hand over empty values: no entry fields, no descriptor
            // and id 0.
            EXPECT_FALSE(target.entry.has_message_size()) << "defaults on failure";
            EXPECT_EQ(target.fd, -1);
            EXPECT_EQ(target.id, 0u);
        }
        EXPECT_EQ(client_->linked(), row.link_kept);
        // Checked without running the loop again, so when the link ends the bystander must be
        // failed together with the target.
        EXPECT_EQ(bystander.called, !row.link_kept) << "the other request fails only with the link";
        if (!row.link_kept) {
            EXPECT_EQ(what(bystander.error), row.want_error);
            EXPECT_TRUE(peer.eof(loop_)) << "the link is closed";
        }
        // Fresh client for the next row.
        client_ = std::make_unique<mailq_t>(loop_, provider_);
    }
}

TEST_F(mailq_test, notifications_become_signals_and_leave_requests_alone)
{
    std::vector<std::pair<mq::Status, std::size_t>> changes;
    std::vector<std::string> paths;
    client_->queue_change_signal().connect([&](mq::Status s, std::vector<mq::QueueKey> k) {
        // Keeps only the status and the number of keys, which is enough to tell that the list came
        // through.
        changes.push_back({s, k.size()});
    });
    client_->store_path_signal().connect([&](std::string p) { paths.push_back(p); });
    provider_.auto_connect = true;
    // A link comes up only on request, so some request is needed before notifications can arrive.
    // It stays unanswered to show that they do not complete it.
    auto& pending = remove(3);
    peer_t& peer = provider_.peer();
    peer.next(loop_);
    peer.next(loop_);
    answer_t change;
    change.set_tag(answer_t::QUEUE_CHANGE_NOTIFICATION);
    change.set_status(mq::SMTP_ACCEPTED);
    auto* key = change.add_queue_key_list();
    key->set_entry_id(1);
    key->set_next_access_ts(0);
    peer.send(change);
    answer_t state;
    state.set_tag(answer_t::STORE_STATE_NOTIFICATION);
    state.set_store_path("/var/q");
    peer.send(state);
    // The path was sent after the queue change on the same stream, so once it has arrived the
    // change has been handled as well.
    ASSERT_TRUE(run_until(loop_, [&] { return paths.size() == 1; }));
    EXPECT_EQ(changes, (std::vector<std::pair<mq::Status, std::size_t>>{{mq::SMTP_ACCEPTED, 1}}));
    EXPECT_EQ(paths[0], "/var/q");
    EXPECT_FALSE(pending.called);
    EXPECT_TRUE(client_->linked());
}

TEST_F(mailq_test, a_slot_that_throws_ends_the_link)
{
    client_->queue_change_signal().connect([](mq::Status, std::vector<mq::QueueKey>) {
        // Leaves the slot while the client is handling a frame. The client must catch it and treat
        // it as a failure of the link, not let it escape from the loop.
        throw cf_exception_t(cf_make_error_code(zx::EC_NOT_IMPLEMENTED), "Expected queue flush");
    });
    provider_.auto_connect = true;
    auto& pending = remove(3);
    peer_t& peer = provider_.peer();
    peer.next(loop_);
    answer_t change;
    change.set_tag(answer_t::QUEUE_CHANGE_NOTIFICATION);
    change.set_status(mq::SMTP_FRESH);
    peer.send(change);
    ASSERT_TRUE(settled(pending));
    // The exception from the slot is what the pending request gets as its error.
    EXPECT_EQ(what(pending.error), "Expected queue flush");
    EXPECT_FALSE(client_->linked());
}

TEST_F(mailq_test, an_idle_link_closes_at_the_first_expiry_with_nothing_pending)
{
    // With a period of 150 ms, the first expiry finds the removal pending and the link stays. The
    // wait below ends at about 200 ms, the answer comes then, and the next expiry near 300 ms
    // finds nothing pending. That lies well within the 400 ms allowed for the close.
    client_->set_idle_timeout(std::chrono::milliseconds(150));
    provider_.auto_connect = true;
    auto& first = remove(1);
    peer_t& peer1 = provider_.peer();
    peer1.next(loop_);
    peer1.next(loop_);
    // Pending at the first expiry: the link stays for another period.
    run_until(
        loop_, [] { return false; }, std::chrono::milliseconds(200));
    EXPECT_TRUE(client_->linked());
    peer1.send(answer(answer_t::REMOVE_ENTRY_RESPONSE, 1));
    ASSERT_TRUE(settled(first));
    // The link is given up by the timer, not by the last answer, so requests that follow closely
    // can share it.
    EXPECT_TRUE(client_->linked()) << "an answer does not close the link";
    ASSERT_TRUE(run_until(
        loop_, [&] { return !client_->linked(); }, std::chrono::milliseconds(400)));
    EXPECT_TRUE(peer1.eof(loop_));

    remove(2);
    // The closed link is not reused: the next request goes back to the provider.
    EXPECT_EQ(provider_.calls, 2);
    peer_t& peer2 = provider_.peer();
    auto sub = peer2.next(loop_);
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->message.tag(), request_t::SUBSCRIBE_TO_QUEUE_CHANGES) << "every new link subscribes first";
    EXPECT_EQ(peer2.next(loop_)->message.serial(), 1u);
}

TEST_F(mailq_test, an_unanswered_request_times_out_with_the_link)
{
    // Both requests are made together and neither is answered. The timeout ends the link, and that
    // fails both with the same text.
    client_->set_request_timeout(std::chrono::milliseconds(100));
    provider_.auto_connect = true;
    auto& a = remove(1);
    auto& b = get(2);
    ASSERT_TRUE(settled(b));
    EXPECT_EQ(what(a.error), "Mail queue request timed out");
    EXPECT_EQ(what(b.error), "Mail queue request timed out");
    EXPECT_FALSE(client_->linked());
}

TEST_F(mailq_test, a_link_never_given_times_out_too)
{
    // The provider is left without auto_connect, so the request waits for a link and not for an
    // answer. The timeout has to cover that stage too.
    client_->set_request_timeout(std::chrono::milliseconds(100));
    auto& a = remove(1);
    ASSERT_TRUE(settled(a));
    EXPECT_EQ(what(a.error), "Mail queue request timed out");
    // The provider still holds the client's callback and now hands it a socket. The client has
    // given up by then, so it must drop the socket, which the peer sees as end of stream.
    provider_.connect();  // the late answer is ignored: its socket is closed
    EXPECT_FALSE(client_->linked());
    EXPECT_TRUE(provider_.peer().eof(loop_));
}

TEST_F(mailq_test, destroying_the_client_drops_callbacks_and_closes_the_link)
{
    provider_.auto_connect = true;
    auto& a = remove(1);
    peer_t& peer = provider_.peer();
    peer.next(loop_);
    client_.reset();
    // Waiting for the end of stream also runs the loop, so a callback that the client had posted
    // on its way out would show up in the check below.
    EXPECT_TRUE(peer.eof(loop_));
    EXPECT_FALSE(a.called);
}

TEST_F(mailq_test, an_update_with_a_new_message_passes_its_file)
{
    provider_.auto_connect = true;
    int fd = memfd_with(std::string(1234, 'm'));
    // The buffer takes over the descriptor, so the test does not close it itself.
    auto buffer = std::make_shared<ks::memory::const_buffer_t>(zx::util::scoped_fd_t(fd), 1234);
    mq::EntryUpdate u;
    u.set_message_size(1234);
    client_->update_entry(5, u, buffer, [](std::exception_ptr) {});
    buffer.reset();  // the request keeps the file open until it is written
    peer_t& peer = provider_.peer();
    peer.next(loop_);
    auto f = peer.next(loop_);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->message.tag(), request_t::UPDATE_ENTRY_REQUEST);
    EXPECT_EQ(f->message.entry_update().message_size(), 1234u);
    // Asserted, because fstat() and close() below need a real descriptor.
    ASSERT_GE(f->fd, 0);
    struct stat st;
    ASSERT_EQ(::fstat(f->fd, &st), 0);
    // The file may be longer than the message; the exact length is the one in message_size.
    EXPECT_GE(st.st_size, 1234);
    ::close(f->fd);
}

}  // namespace
