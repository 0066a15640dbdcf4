/*
 * Plays the mail queue service by hand against a real client, store and queues that share one
 * event loop. A test starts an operation, takes the request frame it caused with request(), checks
 * it and sends back a scripted reply with answer(), which must carry that request's serial. Time
 * and messages move on as the loop runs, inside request(), quiet() and run_until(). What comes
 * back is kept in the fixture: entries and errors in its delegate, log lines beside their levels.
 * The tests on lost links, refusals and timeouts go through the same steps and use the provider's
 * links and calls to tell a resend on the same link from one on a new link.
 */
#include "mailq/store.hpp"

#include "fake_service.hpp"
#include "foundation/memory/const_buffer.hpp"
#include "foundation/zx/error.hpp"
#include "foundation/zx/log.hpp"
#include "mailq/mime_part.hpp"
#include "mailq/queue.hpp"

#include <nlohmann/json.hpp>

#include <boost/variant/get.hpp>
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <ctime>

namespace {

using namespace ks::mailq::test;
using ks::mailq::entry_t;

// Returns a raw descriptor that belongs to the caller. The write leaves the file offset behind the
// last byte, so a reader has to map the file or name its offset. Empty bytes give an empty file:
// the write returns 0 and the check holds.
int memfd_with(const std::string& bytes)
{
    int fd = ::memfd_create("msg", MFD_CLOEXEC);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return fd;
}

// The buffer takes over the descriptor and is told its length separately, so that length comes
// from the string and not from the file.
std::shared_ptr<ks::memory::const_buffer_t> buffer_with(const std::string& bytes)
{
    return std::make_shared<ks::memory::const_buffer_t>(zx::util::scoped_fd_t(memfd_with(bytes)), bytes.size());
}

// A queue key sorts by due time and then by id: (5, due) comes before (20, due). The time is in
// whole seconds since the epoch, as the tests compare it with std::time(); small values such as 10
// or 900 are therefore long due.
mq::QueueKey key(std::uint64_t id, std::uint64_t ts)
{
    mq::QueueKey k;
    k.set_entry_id(id);
    k.set_next_access_ts(ts);
    return k;
}

// Keeps whatever the queue hands over. Entries are moved into the vector, so the test holds them
// until it clears the vector, and a reference to an element is good only until the next entry is
// pushed.
struct delegate_t : ks::mailq::queue_t::delegate_t {
    std::vector<entry_t> entries;
    std::vector<std::string> errors;
    void on_entry(entry_t entry) override { entries.push_back(std::move(entry)); }
    void on_error(mq::Status status, std::exception_ptr error) override
    {
        // The status name in front shows which queue reported the error, as in "BCC_FRESH: busy".
        errors.push_back(mq::Status_Name(status) + ": " + what(error));
    }
};

class store_test : public ::testing::Test {
protected:
    // The members are built in the order of their declaration, and the later ones keep working
    // with the earlier ones: the client needs the loop and the provider, the store needs the loop
    // and the client. Keep the declarations in that order.
    store_test() : provider_(loop_), client_(loop_, provider_), store_(loop_, client_)
    {
        // Link requests succeed by themselves. A test that wants a failed connect switches this
        // off, finds the request in provider_.waiting and ends it with provider_.fail().
        provider_.auto_connect = true;
        old_log_ = zx::util::exchange_log_function(
            [this](zx::util::log_level_t level, const std::string& text) {
                // Both vectors grow together, so log_[i] was logged at levels_[i]. A test that
                // clears one has to clear the other.
                log_.push_back(text);
                levels_.push_back(level);
            });
    }
    // The old log function goes back before the members are destroyed. log_ and levels_ are
    // declared after store_ and client_ and so die first; a line logged while the store or the
    // client shuts down would otherwise be written into a destroyed vector.
    ~store_test() override { zx::util::exchange_log_function(old_log_); }

    // The next request on the newest link, subscriptions skipped.
    peer_t::frame_t request(std::chrono::milliseconds limit = std::chrono::milliseconds(2000))
    {
        // The limit counts anew for each frame, so skipped subscriptions can stretch the whole
        // wait. When the time runs out the test is marked failed but goes on with an empty frame,
        // which is why loops around request() look at has_tag(). The peer is looked up again on
        // each pass.
        for (;;) {
            auto f = provider_.peer().next(loop_, limit);
            if (!f) {
                ADD_FAILURE() << "no request";
                return {};
            }
            if (f->message.tag() != request_t::SUBSCRIBE_TO_QUEUE_CHANGES)
                return std::move(*f);
        }
    }
    bool quiet(std::chrono::milliseconds ms = std::chrono::milliseconds(100))
    {
        return !run_until(
            loop_,
            [&] {
                provider_.peer().pump();
                return false;
            },
            ms);
    }
    // The serial ties the reply to its request, so an ALARM carrying a request's serial is a
    // refusal of that request. The reply goes out on the newest link, whichever link the request
    // came on. An fd of -1 means that no descriptor goes with it.
    void answer(answer_t::Tag tag, std::uint32_t serial, std::function<void(answer_t&)> fill = {}, int fd = -1)
    {
        answer_t a;
        a.set_tag(tag);
        a.set_serial(serial);
        // Runs after the tag and serial are set, so fill adds the fields that belong to the tag
        // and could also replace those two.
        if (fill)
            fill(a);
        provider_.peer().send(a, fd);
    }
    // The keys go out in the order given, with no sorting or checking, so a test can also send a
    // page the queue must reject. An empty list makes an empty page, after which the queue waits
    // for its poll.
    void answer_keys(std::uint32_t serial, std::vector<mq::QueueKey> keys)
    {
        answer(answer_t::GET_ENTRY_IDS_RESPONSE, serial, [&](answer_t& a) {
            for (auto& k : keys)
                *a.add_queue_key_list() = k;
        });
    }
    // A next_ts of 0 leaves the field unset instead of storing a zero.
    void answer_entry(std::uint32_t serial, const std::string& bytes, std::uint64_t next_ts = 0)
    {
        answer(
            answer_t::GET_ENTRY_RESPONSE, serial,
            [&](answer_t& a) {
                // The announced size is that of bytes, even where the file below differs: for an
                // empty message it says 0 while the file holds one byte, "x". The receiver must go
                // by the record's size, since a mapping of length zero is refused by the system.
                a.mutable_entry()->set_message_size(bytes.size());
                a.mutable_entry()->set_session_id("sid");
                if (next_ts)
                    a.mutable_entry()->set_next_access_ts(next_ts);
            },
            memfd_with(bytes.empty() ? std::string("x") : bytes));
    }
    // Runs a whole put: the store sends it, the test takes the request, answers with the id it
    // chose and runs the loop until the entry arrives. The next request on the link is taken to be
    // that put without a look at its tag, so no queue may have an unread request waiting when this
    // is called.
    entry_t new_entry(std::uint64_t id, std::function<void(mq::Entry&)> fill = {}, mq::Status status = mq::SMTP_FRESH)
    {
        mq::Entry record;
        if (fill)
            fill(record);
        boost::optional<entry_t> got;
        store_.new_entry(status, record, buffer_with("body"), [&](boost::variant<std::exception_ptr, entry_t> r) {
            // The second alternative of the variant is the entry; the first is the exception of a
            // failed put.
            if (r.which() == 1)
                got.emplace(std::move(boost::get<entry_t>(r)));
        });
        auto f = request();
        answer(answer_t::PUT_ENTRY_RESPONSE, f.message.serial(), [&](answer_t& a) { a.set_entry_id(id); });
        // The descriptor that came with the frame is the test's own and would stay open until the
        // process ends.
        if (f.fd >= 0)
            ::close(f.fd);
        run_until(loop_, [&] { return got.has_value(); });
        return std::move(*got);
    }

    // Answers the queue and the store after a lost update of entry id until
    // the entry is handed out: a listing from the start gets listing, the
    // update sent again is confirmed (after check), and the entry fetched
    // before that confirmation has other bytes than the one fetched after.
    void serve_until_handed_out(std::uint64_t id, const std::vector<mq::QueueKey>& listing, bool& listed,
                                bool& confirmed, const std::function<void(const request_t&)>& check)
    {
        // The delegate may already hold entries handed out earlier in the test, so the loop waits
        // for one more than it had rather than for the first.
        const std::size_t had = delegate_.entries.size();
        while (delegate_.entries.size() == had) {
            auto f = request(std::chrono::milliseconds(10000));
            ASSERT_TRUE(f.message.has_tag()) << "listed " << listed << ", confirmed " << confirmed;
            switch (f.message.tag()) {
            case request_t::GET_ENTRY_IDS_REQUEST:
                // A request with an entry id asks for the page after the cursor. It gets an empty
                // page, so the entry can come back only through a listing from the start, and
                // listed records that this listing was really asked for.
                if (f.message.has_entry_id()) {
                    answer_keys(f.message.serial(), {});
                    break;
                }
                listed = true;
                answer_keys(f.message.serial(), listing);
                break;
            case request_t::UPDATE_ENTRY_REQUEST:
                ASSERT_EQ(f.message.entry_id(), id);
                check(f.message);
                answer(answer_t::UPDATE_ENTRY_RESPONSE, f.message.serial());
                confirmed = true;
                break;
            case request_t::GET_ENTRY_REQUEST:
                ASSERT_EQ(f.message.entry_id(), id);
                // The bytes show when the fetch was answered. An entry built from a fetch before
                // the confirmation reads "as before the loss" and fails the comparison after the
                // loop.
                answer_entry(f.message.serial(), confirmed ? "narrowed" : "as before the loss");
                break;
            default:
                FAIL() << "unexpected request " << f.message.tag();
            }
            // Gives the loop a moment to hand the entry out before the next request is awaited. A
            // queue stops once it has handed out an entry, so without this pause request() would
            // sit out its ten seconds and report a missing request.
            run_until(
                loop_, [&] { return delegate_.entries.size() > had; }, std::chrono::milliseconds(50));
        }
        EXPECT_EQ(delegate_.entries.back().id(), id);
        EXPECT_EQ(delegate_.entries.back().message()->view(), "narrowed")
            << "handed out before its update was confirmed";
        EXPECT_EQ(store_.unconfirmed_updates(), 0u);
    }

    boost::asio::io_context loop_;
    provider_t provider_;
    ks::mailq::mailq_t client_;
    ks::mailq::store_t store_;
    delegate_t delegate_;
    // log_ holds the texts and levels_ the level of the line at the same index.
    std::vector<std::string> log_;
    std::vector<zx::util::log_level_t> levels_;
    zx::util::log_function_t old_log_;
};

TEST_F(store_test, a_new_entry_passes_the_buffer_file_and_registers_its_id)
{
    boost::optional<boost::variant<std::exception_ptr, entry_t>> got;
    auto buffer = buffer_with("hello");
    store_.new_entry(mq::BCC_FRESH, mq::Entry(), buffer, [&](auto r) { got.emplace(std::move(r)); });
    auto f = request();
    EXPECT_EQ(f.message.tag(), request_t::PUT_ENTRY_REQUEST);
    EXPECT_EQ(f.message.status(), mq::BCC_FRESH);
    // The record passed in was empty: the store filled in the size from the buffer, 5 for "hello".
    EXPECT_EQ(f.message.entry().message_size(), 5u);
    ASSERT_GE(f.fd, 0);
    char bytes[8] = {};
    // pread names offset 0 itself, because the writing left the file's own offset at 5. The array
    // is zeroed beforehand, so the five bytes read end in a null and can be compared as a string.
    EXPECT_EQ(::pread(f.fd, bytes, 5, 0), 5);
    EXPECT_STREQ(bytes, "hello");
    ::close(f.fd);
    answer(answer_t::PUT_ENTRY_RESPONSE, f.message.serial(), [](answer_t& a) { a.set_entry_id(77); });
    ASSERT_TRUE(run_until(loop_, [&] { return got.has_value(); }));
    ASSERT_EQ(got->which(), 1);
    const entry_t& e = boost::get<entry_t>(*got);
    EXPECT_EQ(e.id(), 77u);
    EXPECT_EQ(e.status(), mq::BCC_FRESH);
    EXPECT_EQ(e.message(), buffer) << "the entry shares the buffer, no copy";
    EXPECT_TRUE(store_.in_use(77));

    // A refused put: the exception, and nothing registered.
    got.reset();
    store_.new_entry(mq::BCC_FRESH, mq::Entry(), buffer_with("x"), [&](auto r) { got.emplace(std::move(r)); });
    f = request();
    ::close(f.fd);
    // Only a code is given here, with no text, so the exception's message is the one that belongs
    // to the code: "IO error".
    answer(answer_t::ALARM, f.message.serial(), [](answer_t& a) { a.mutable_error()->set_code(zx::EC_IO_ERROR); });
    ASSERT_TRUE(run_until(loop_, [&] { return got.has_value(); }));
    ASSERT_EQ(got->which(), 0);
    EXPECT_EQ(what(boost::get<std::exception_ptr>(*got)), "IO error");
    // The one id still counted is 77. Its handle was destroyed by got.reset(), which does not take
    // the id out of use, and the refused put has added none.
    EXPECT_EQ(store_.in_use_count(), 1u);
}

// Counts the lines that begin with the failure text for exactly this id; rfind at position 0 is a
// test for a prefix. The colon after the number keeps entry 5 from matching a line about entry 55.
std::size_t removal_lines(const std::vector<std::string>& log, std::uint64_t id)
{
    const std::string head = "Unable to remove entry " + std::to_string(id) + ": ";
    return static_cast<std::size_t>(
        std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(head, 0) == 0; }));
}

// A confirmed removal, and one the service answers with "not found" (the
// entry is gone either way), take the id out of use and say nothing.
TEST_F(store_test, a_removal_the_service_confirms_takes_the_id_out_of_use)
{
    struct row_t {
        const char* name;
        std::function<void(std::uint32_t serial)> answer;
    };
    const row_t rows[] = {
        {"removed", [&](std::uint32_t serial) { answer(answer_t::REMOVE_ENTRY_RESPONSE, serial); }},
        {"already gone",
         [&](std::uint32_t serial) {
             answer(answer_t::ALARM, serial, [](answer_t& a) {
                 a.mutable_error()->set_code(zx::EC_RECORD_NOT_FOUND);
                 a.mutable_error()->set_what("no entry");
             });
         }},
    };
    // Each row gets a fresh id, so log lines and in-use marks left by one row cannot be counted
    // for the next.
    std::uint64_t id = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        entry_t e = new_entry(++id);
        e.remove();
        auto f = request();
        EXPECT_EQ(f.message.tag(), request_t::REMOVE_ENTRY_REQUEST);
        EXPECT_EQ(f.message.entry_id(), id);
        // The id must stay in use while the removal is unanswered: the service may still list the
        // entry, and the in-use mark is what keeps a queue from handing it out again.
        EXPECT_TRUE(store_.in_use(id)) << "until the answer";
        row.answer(f.message.serial());
        ASSERT_TRUE(run_until(loop_, [&] { return !store_.in_use(id); }));
        EXPECT_EQ(store_.unconfirmed_removals(), 0u);
        EXPECT_EQ(removal_lines(log_, id), 0u);
    }
}

// One way of losing a removal. first says how the first attempt fails, lost_again how many further
// links break before the service answers, and gone which answer ends it: "not found" if true, a
// plain confirmation if false. ids must be in rising order, because the test compares it with a
// sorted list.
struct removal_row_t {
    const char* name;
    std::vector<std::uint64_t> ids;
    // answer_lost: the service has read the requests, then the link closes. closed_before_sent:
    // the link closes before remove() is called. connect_failed: the idle link is gone and the new
    // connect is refused. refused: the service answers with an error on a link that stays up.
    enum first_t { answer_lost, closed_before_sent, connect_failed, refused } first;
    int lost_again;  // links lost again, each after its resent removals went out
    bool gone;       // the service had removed them: the resent removals hear "not found"
};

// GoogleTest finds this function by its argument's type and prints the row's name in messages;
// without it the row would appear as a dump of its bytes.
void PrintTo(const removal_row_t& row, std::ostream* out)
{
    *out << row.name;
}

class removal_test : public store_test, public ::testing::WithParamInterface<removal_row_t> {
protected:
    // Requests on the newest link until every id's removal came, and (when
    // asked) a listing from the start; the others are returned too.
    std::vector<peer_t::frame_t> removals_and_relist(const std::vector<std::uint64_t>& ids, bool relist)
    {
        // The resent removals and the listing may arrive in either order, so frames are gathered
        // until both conditions hold. done() counts removals without looking at their ids: 5 and 5
        // would satisfy it for {5, 6}, and the caller's comparison of the sorted ids catches that.
        std::vector<peer_t::frame_t> got;
        auto done = [&] {
            bool listed = !relist;
            std::size_t removals = 0;
            for (const auto& f : got) {
                listed |= f.message.tag() == request_t::GET_ENTRY_IDS_REQUEST && !f.message.has_entry_id();
                removals += f.message.tag() == request_t::REMOVE_ENTRY_REQUEST;
            }
            return listed && removals == ids.size();
        };
        while (!done()) {
            auto f = request(std::chrono::milliseconds(10000));
            // An empty frame means that request() ran out of time. What has come so far is
            // returned, and the caller's checks show what is missing.
            if (!f.message.has_tag())
                return got;
            got.push_back(std::move(f));
        }
        return got;
    }
};

// The link to the service fails (or the service refuses) before a removal
// is confirmed: the entry may still be stored, and listing it again would
// deliver it a second time. It stays in use, its failure is logged once,
// and each new link sends the removal again until the service confirms it.
TEST_P(removal_test, an_unconfirmed_removal_stays_in_use_and_goes_again_on_each_new_link)
{
    const removal_row_t& row = GetParam();
    // With limits of an hour on requests, resends and polls, nothing but the failure scripted by
    // the row can set off a resend within the test.
    client_.set_request_timeout(std::chrono::hours(1));
    store_.set_removal_resend(std::chrono::hours(1));  // only the new links send them again here
    if (row.first == removal_row_t::connect_failed)
        client_.set_idle_timeout(std::chrono::milliseconds(200));  // the link has gone idle when the removal comes
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    std::vector<entry_t> held;
    // The entries are made before the queue starts, since new_entry() takes the next request for
    // its put. They are due 20 seconds ago, so once they are listed nothing but the waiting
    // removal holds them back.
    for (const auto id : row.ids)
        held.push_back(new_entry(id, [&](mq::Entry& r) { r.set_next_access_ts(now - 20); }));
    auto q = store_.make_queue(mq::SMTP_FRESH, delegate_);
    q->set_poll_interval(std::chrono::hours(1), std::chrono::hours(1));
    q->start();
    auto f = request();
    ASSERT_EQ(f.message.tag(), request_t::GET_ENTRY_IDS_REQUEST);
    answer_keys(f.message.serial(), {});  // the queue waits for its poll

    switch (row.first) {
    case removal_row_t::answer_lost:
        for (auto& e : held)
            e.remove();
        // The requests are read before the link is closed, which proves that they went out: this
        // is the case where the service may have removed the entries although the daemon never
        // heard so.
        for (const auto id : row.ids) {
            f = request();
            ASSERT_EQ(f.message.tag(), request_t::REMOVE_ENTRY_REQUEST);
            EXPECT_EQ(f.message.entry_id(), id);
        }
        provider_.peer().close();
        break;
    case removal_row_t::closed_before_sent:
        provider_.peer().close();
        for (auto& e : held)
            e.remove();
        break;
    case removal_row_t::connect_failed:
        ASSERT_TRUE(run_until(
            loop_, [&] { return !client_.linked(); }, std::chrono::seconds(10)));
        // Back to a long limit, or the link made later would go idle and drop in the middle of the
        // checks.
        client_.set_idle_timeout(std::chrono::hours(1));
        provider_.auto_connect = false;
        for (auto& e : held)
            e.remove();
        // Several removals share one connect: however many entries the row holds, one link request
        // is waiting. The loop has not run since remove(), so the request was made within that
        // call.
        ASSERT_EQ(provider_.waiting.size(), 1u);
        provider_.fail(std::make_exception_ptr(std::runtime_error("connection refused")));
        provider_.auto_connect = true;
        break;
    case removal_row_t::refused:
        for (auto& e : held)
            e.remove();
        for (std::size_t i = 0; i < row.ids.size(); ++i) {
            f = request();
            ASSERT_EQ(f.message.tag(), request_t::REMOVE_ENTRY_REQUEST);
            answer(answer_t::ALARM, f.message.serial(), [](answer_t& a) {
                a.mutable_error()->set_code(zx::EC_IO_ERROR);
                a.mutable_error()->set_what("disk full");
            });
        }
        break;
    }
    // Waits for exactly one log line per id, which shows that the store has seen each failure
    // before the next link is brought about.
    ASSERT_TRUE(run_until(
        loop_,
        [&] {
            return std::all_of(row.ids.begin(), row.ids.end(),
                               [&](std::uint64_t id) { return removal_lines(log_, id) == 1; });
        },
        std::chrono::seconds(10)))
        << "each failure is logged";
    for (const auto id : row.ids)
        EXPECT_TRUE(store_.in_use(id)) << id << " is still stored, maybe";

    // What makes the next link: the queue's relisting after a lost link, or new mail.
    std::size_t links = provider_.peers.size();
    boost::optional<entry_t> mail;
    if (row.first == removal_row_t::refused)
        provider_.peer().close();  // the service restarts
    if (row.first == removal_row_t::connect_failed)
        mail.emplace(new_entry(99));

    // Rounds 0 to lost_again - 1 read the resent removals and break the link again; the last round
    // goes on to the answers. With lost_again at 2 the removals are thus sent on three new links:
    // twice lost, then answered.
    for (int round = 0;; ++round) {
        ASSERT_TRUE(run_until(
            loop_, [&] { return provider_.peers.size() > links; }, std::chrono::seconds(10)))
            << "no new link in round " << round;
        links = provider_.peers.size();
        const bool last = round == row.lost_again;
        // The listing is awaited in the last round alone. In the earlier ones the link is closed
        // as soon as the removals are in, whether the queue has listed by then or not.
        auto got = removals_and_relist(row.ids, last);
        std::vector<std::uint64_t> removed;
        for (const auto& g : got)
            if (g.message.tag() == request_t::REMOVE_ENTRY_REQUEST)
                removed.push_back(g.message.entry_id());
        // The order of the resends is left open, so the ids are sorted before they are compared.
        // The comparison finds a missing id as well as one sent twice.
        std::sort(removed.begin(), removed.end());
        ASSERT_EQ(removed, row.ids) << "the removals go again on the new link, in round " << round;
        if (!last) {
            provider_.peer().close();
            continue;
        }
        // The relisting finds the entries still stored: none is handed out while its removal waits.
        for (const auto& g : got)
            if (g.message.tag() == request_t::GET_ENTRY_IDS_REQUEST && !g.message.has_entry_id()) {
                // The service still lists the entries as due, which is what a restart or a lost
                // removal would leave behind.
                std::vector<mq::QueueKey> keys;
                for (const auto id : row.ids)
                    keys.push_back(key(id, now - 20));
                answer_keys(g.message.serial(), keys);
            }
        // Should the queue fetch the listed entries, it gets complete, due ones. Nothing in the
        // answers stops them from being handed out; the store's own record of waiting removals has
        // to. The first request that is not a fetch ends the loop.
        for (;;) {
            f = request(std::chrono::milliseconds(10000));
            if (f.message.tag() != request_t::GET_ENTRY_REQUEST)
                break;
            answer_entry(f.message.serial(), "delivered", now - 20);
        }
        EXPECT_EQ(f.message.tag(), request_t::GET_ENTRY_IDS_REQUEST) << "the next page after the skipped keys";
        EXPECT_TRUE(delegate_.entries.empty()) << "an entry whose removal waits was handed out";

        // The removals are answered only now, from the frames kept in got, so they were pending
        // the whole time the listing was worked through.
        for (const auto& g : got)
            if (g.message.tag() == request_t::REMOVE_ENTRY_REQUEST) {
                if (row.gone)
                    answer(answer_t::ALARM, g.message.serial(), [](answer_t& a) {
                        a.mutable_error()->set_code(zx::EC_RECORD_NOT_FOUND);
                        a.mutable_error()->set_what("no entry");
                    });
                else
                    answer(answer_t::REMOVE_ENTRY_RESPONSE, g.message.serial());
            }
        break;
    }
    ASSERT_TRUE(run_until(
        loop_, [&] { return store_.unconfirmed_removals() == 0; }, std::chrono::seconds(10)));
    for (const auto id : row.ids) {
        EXPECT_FALSE(store_.in_use(id)) << id;
        EXPECT_EQ(removal_lines(log_, id), 1u) << "said once, however many links it took";
    }
    // A confirmed removal is not sent again.
    provider_.peer().close();
    ASSERT_TRUE(run_until(
        loop_, [&] { return provider_.peers.size() > links; }, std::chrono::seconds(10)));
    // Reads what the new link brings until 300 ms pass without a frame. The queue's requests and
    // subscriptions are expected here; a removal is not.
    for (auto g = provider_.peer().next(loop_, std::chrono::milliseconds(300)); g;
         g = provider_.peer().next(loop_, std::chrono::milliseconds(300)))
        EXPECT_NE(g->message.tag(), request_t::REMOVE_ENTRY_REQUEST);
}

// Turns a row's name into a test name, where spaces are not allowed: "failed connect" becomes
// "failed_connect". Names must differ in more than punctuation, because duplicates are refused.
// The cast is needed since isalnum is undefined for negative char values.
std::string removal_row_name(const ::testing::TestParamInfo<removal_row_t>& info)
{
    std::string name;
    for (const char* c = info.param.name; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

// The rows cover the ways of failing with one entry, then two removals pending together, then a
// removal that outlives further lost links. answer_lost appears with both values of gone, as a
// service that read the request may or may not have carried it out.
INSTANTIATE_TEST_SUITE_P(
    unconfirmed, removal_test,
    ::testing::Values(removal_row_t{"answer lost with the link", {5}, removal_row_t::answer_lost, 0, true},
                      removal_row_t{
                          "link closed before the request went out", {5}, removal_row_t::closed_before_sent, 0, false},
                      removal_row_t{"failed connect", {5}, removal_row_t::connect_failed, 0, false},
                      removal_row_t{"service answers an error", {5}, removal_row_t::refused, 0, false},
                      removal_row_t{"two pending removals", {5, 6}, removal_row_t::answer_lost, 0, false},
                      removal_row_t{"pending across several lost links", {5}, removal_row_t::answer_lost, 2, true}),
    removal_row_name);

// The service refuses a removal (its disk is full) and the link stays up: the
// entry is still stored, and a restart of the daemon before the link ends
// would hand it out and deliver it again. The removal goes again on the same
// link after its wait, one request per id however many refused, until one
// is confirmed.
TEST_F(store_test, a_refused_removal_goes_again_on_the_same_link)
{
    struct row_t {
        const char* name;
        std::vector<std::uint64_t> ids;
        int refusals;  // answers "disk full" before the confirmation
    };
    const std::vector<row_t> rows = {
        {"one refusal", {5}, 1},
        {"refused three times", {6}, 3},
        {"two entries refused together", {7, 8}, 2},
    };
    client_.set_request_timeout(std::chrono::hours(1));
    client_.set_idle_timeout(std::chrono::hours(1));
    // With the other limits at an hour and the link left up, this wait is what brings the removal
    // back.
    store_.set_removal_resend(std::chrono::milliseconds(200));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<entry_t> held;
        for (const auto id : row.ids)
            held.push_back(new_entry(id));
        const std::size_t links = provider_.peers.size();
        for (auto& e : held)
            e.remove();
        // The round numbered refusals is the one that confirms: three refusals make four rounds, 0
        // to 2 answered "disk full" and 3 with the confirmation.
        for (int round = 0; round <= row.refusals; ++round) {
            // Each round must bring one request per id. For {7, 8}, a second request for 7 in
            // place of the one for 8 gives {7, 7} and fails the comparison.
            std::vector<std::uint64_t> asked;
            for (std::size_t i = 0; i < row.ids.size(); ++i) {
                auto f = request(std::chrono::milliseconds(10000));
                ASSERT_EQ(f.message.tag(), request_t::REMOVE_ENTRY_REQUEST) << "round " << round;
                asked.push_back(f.message.entry_id());
                if (round < row.refusals)
                    answer(answer_t::ALARM, f.message.serial(), [](answer_t& a) {
                        a.mutable_error()->set_code(zx::EC_IO_ERROR);
                        a.mutable_error()->set_what("disk full");
                    });
                else
                    answer(answer_t::REMOVE_ENTRY_RESPONSE, f.message.serial());
            }
            std::sort(asked.begin(), asked.end());
            EXPECT_EQ(asked, row.ids) << "round " << round;
        }
        ASSERT_TRUE(run_until(
            loop_, [&] { return store_.unconfirmed_removals() == 0; }, std::chrono::seconds(10)));
        for (const auto id : row.ids) {
            EXPECT_FALSE(store_.in_use(id)) << id;
            EXPECT_EQ(removal_lines(log_, id), 1u) << "said once, however many refusals";
        }
        EXPECT_EQ(provider_.peers.size(), links) << "all on the link they were refused on";
        // 600 ms is three times the resend wait, long enough for a removal that was still
        // scheduled to show up.
        for (auto g = provider_.peer().next(loop_, std::chrono::milliseconds(600)); g;
             g = provider_.peer().next(loop_, std::chrono::milliseconds(600)))
            EXPECT_NE(g->message.tag(), request_t::REMOVE_ENTRY_REQUEST) << "a confirmed removal is not sent again";
    }
}

TEST_F(store_test, scoped_updates_send_what_they_collected_and_merge_it_at_once)
{
    // change collects into an open update. check then sees the message as sent and the entry as it
    // stands while the service has not yet answered, so a change found in the entry was merged
    // locally without waiting.
    struct row_t {
        const char* name;
        std::function<void(ks::mailq::scoped_update_t&)> change;
        std::function<void(const mq::EntryUpdate& sent, const entry_t& after)> check;
    };
    // Taken before the rows run. The deferral reads the clock later, so its due time may fall one
    // second after now + 60, and the check allows for that.
    auto now = static_cast<std::uint64_t>(std::time(nullptr));
    std::vector<row_t> rows = {
        {"no setter still sends an empty update", [](auto&) {},
         [](const mq::EntryUpdate& sent, const entry_t&) { EXPECT_EQ(sent.ByteSizeLong(), 0u); }},
        {"defer counts from the record",
         [](auto& u) {
             // Two calls in one update count as one attempt: the record starts with 2, both calls
             // work from that value, and 3 is sent rather than 4.
             u.defer(std::chrono::milliseconds(60000));
             u.defer(std::chrono::milliseconds(60000));
         },
         [now](const mq::EntryUpdate& sent, const entry_t& after) {
             EXPECT_EQ(sent.attempts(), 3u);
             EXPECT_GE(sent.next_access_ts(), now + 60);
             EXPECT_LE(sent.next_access_ts(), now + 61);
             EXPECT_EQ(after.record().attempts(), 3u);
             EXPECT_EQ(after.record().next_access_ts(), sent.next_access_ts());
         }},
        {"recipients are appended locally",
         [](auto& u) {
             mq::SmtpRecipient a, b;
             a.set_recipient("a@x");
             b.set_recipient("b@x");
             // The update carries the two recipients given here, while the local record appends
             // them to the one it had: first@x, a@x and b@x make three.
             u.set_recipients({a, b});
         },
         [](const mq::EntryUpdate& sent, const entry_t& after) {
             EXPECT_EQ(sent.smtp_recipient_size(), 2);
             EXPECT_EQ(after.record().smtp_recipient_size(), 3);
         }},
        {"status and sender",
         [](auto& u) {
             u.set_status(mq::SMTP_ACCEPTED);
             mq::SmtpSender s;
             s.set_sender("");
             u.set_sender(s);
         },
         [](const mq::EntryUpdate& sent, const entry_t& after) {
             EXPECT_EQ(sent.status(), mq::SMTP_ACCEPTED);
             EXPECT_TRUE(sent.has_smtp_sender());
             EXPECT_EQ(after.status(), mq::SMTP_ACCEPTED);
         }},
        {"samples and analyses share one pending part",
         [](auto& u) {
             // The four calls end up in one part with two samples. s1 comes from add_samples and
             // collects a1 and a2; s9 was not listed before, so its analysis adds it as the second
             // sample.
             u.add_samples("1.2", {"s1"});
             u.add_analysis("1.2", "s1", "{}", "a1");
             u.add_analysis("1.2", "s1", "{}", "a2");
             u.add_analysis("1.2", "s9", "{\"x\":1}", "a3");
         },
         [](const mq::EntryUpdate& sent, const entry_t& after) {
             ASSERT_EQ(sent.mime_part_size(), 1);
             ASSERT_EQ(sent.mime_part(0).tavrix_sample_size(), 2);
             EXPECT_EQ(sent.mime_part(0).tavrix_sample(0).analysis_size(), 2);
             EXPECT_EQ(sent.mime_part(0).tavrix_sample(1).id(), "s9");
             EXPECT_EQ(after.record().mime_part_size(), 1);
         }},
    };
    std::uint64_t id = 100;
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        entry_t e = new_entry(++id, [](mq::Entry& r) {
            r.set_attempts(2);
            r.add_smtp_recipient()->set_recipient("first@x");
        });
        {
            // The inner scope matters: the update is sent and merged when u is destroyed at the
            // closing brace, so the request is on its way before it is awaited below.
            auto u = e.update();
            row.change(u);
        }
        auto f = request();
        EXPECT_EQ(f.message.tag(), request_t::UPDATE_ENTRY_REQUEST);
        EXPECT_EQ(f.message.entry_id(), id);
        EXPECT_EQ(f.fd, -1);
        row.check(f.message.entry_update(), e);
    }
}

TEST_F(store_test, an_update_left_by_an_exception_sends_nothing)
{
    entry_t e = new_entry(1);
    try {
        // The exception destroys u in the middle of its work. What it had collected is dropped as
        // a whole, neither sent nor merged, so the entry keeps the status it was made with.
        auto u = e.update();
        u.set_status(mq::SMTP_ACCEPTED);
        throw std::runtime_error("check failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(quiet());
    EXPECT_EQ(e.status(), mq::SMTP_FRESH);
}

TEST_F(store_test, a_replacement_message_goes_with_its_update)
{
    entry_t e = new_entry(1);
    auto replacement = buffer_with(std::string(1234, 'r'));
    {
        // The replacement is handed over by its buffer: the update announces the buffer's size,
        // and the file goes along as a descriptor in the same frame. The entry then points to that
        // same buffer object.
        auto u = e.update();
        u.set_message(replacement);
    }
    auto f = request();
    EXPECT_EQ(f.message.entry_update().message_size(), 1234u);
    EXPECT_GE(f.fd, 0);
    ::close(f.fd);
    EXPECT_EQ(e.message(), replacement);
    // A failed update is logged, the local copy keeps the change.
    answer(answer_t::ALARM, f.message.serial(), [](answer_t& a) { a.mutable_error()->set_code(zx::EC_IO_ERROR); });
    ASSERT_TRUE(run_until(loop_, [&] { return !log_.empty(); }));
    EXPECT_EQ(log_[0], "Cannot update entry 1: IO error");
}

TEST_F(store_test, one_queue_per_status)
{
    // q has to stay alive here, because it is the existing queue that makes the second
    // make_queue() for its status fail.
    auto q = store_.make_queue(mq::SMTP_FRESH, delegate_);
    try {
        store_.make_queue(mq::SMTP_FRESH, delegate_);
        FAIL() << "second queue made";
    } catch (const cf_proto_exception_t& e) {
        EXPECT_EQ(e.code, zx::EC_INVALID_STATE);
        EXPECT_STREQ(e.what(), "SMTP_FRESH queue is already made");
    }
    EXPECT_NO_THROW(store_.make_queue(mq::BCC_ACCEPTED, delegate_));
    // A number that is no known status ends in std::out_of_range, not in the invalid-state error
    // of a duplicate queue.
    EXPECT_THROW(store_.make_queue(static_cast<mq::Status>(5), delegate_), std::out_of_range);
    EXPECT_FALSE(q->running());
}

TEST_F(store_test, a_queue_pages_fetches_due_entries_and_hands_them_out_one_per_start)
{
    auto q = store_.make_queue(mq::SMTP_ACCEPTED, delegate_);
    q->start();
    auto f = request();
    EXPECT_EQ(f.message.tag(), request_t::GET_ENTRY_IDS_REQUEST);
    EXPECT_EQ(f.message.status(), mq::SMTP_ACCEPTED);
    EXPECT_EQ(f.message.limit(), 100u);
    EXPECT_TRUE(f.message.has_next_access_ts());
    EXPECT_EQ(f.message.next_access_ts(), 0u);
    EXPECT_FALSE(f.message.has_entry_id());
    // Both times are long past, so the entries are due at once and only the need for another
    // start() separates them.
    answer_keys(f.message.serial(), {key(16, 900), key(17, 1000)});

    f = request();
    EXPECT_EQ(f.message.tag(), request_t::GET_ENTRY_REQUEST);
    EXPECT_EQ(f.message.entry_id(), 16u);
    answer_entry(f.message.serial(), "message sixteen");
    ASSERT_TRUE(run_until(loop_, [&] { return delegate_.entries.size() == 1; }));
    // The reference points into the delegate's vector and is used before the second entry is
    // pushed, which may move the elements.
    const entry_t& e = delegate_.entries[0];
    EXPECT_EQ(e.id(), 16u);
    EXPECT_EQ(e.status(), mq::SMTP_ACCEPTED);
    EXPECT_EQ(e.message()->view(), "message sixteen");
    EXPECT_TRUE(store_.in_use(16));
    EXPECT_FALSE(q->running());
    EXPECT_TRUE(quiet()) << "nothing more until start()";

    q->start();
    f = request();
    // Key 17 is left over from the first page, so this start() leads straight to its fetch with no
    // listing in between.
    EXPECT_EQ(f.message.entry_id(), 17u);
    answer_entry(f.message.serial(), "");
    ASSERT_TRUE(run_until(loop_, [&] { return delegate_.entries.size() == 2; }));
    EXPECT_EQ(delegate_.entries[1].message()->size(), 0u) << "an empty message is a valid message";

    q->start();
    f = request();
    EXPECT_EQ(f.message.tag(), request_t::GET_ENTRY_IDS_REQUEST);
    EXPECT_EQ(f.message.entry_id(), 17u) << "the cursor is the last key of the last page";
    EXPECT_EQ(f.message.next_access_ts(), 1000u);
}

TEST_F(store_test, pages_older_than_the_cursor_end_the_link)
{
    // Follows the cursor through three pages. The first leaves it at time 1000; the second holds
    // key 3 with the same time and is accepted although the id is lower than 17; the third begins
    // at 999 and is refused, even though its other key, 2000, would do. Times alone decide whether
    // a page is too old.
    auto q = store_.make_queue(mq::SMTP_FRESH, delegate_);
    q->set_poll_interval(std::chrono::milliseconds(50), std::chrono::milliseconds(50));
    q->start();
    auto f = request();
    answer_keys(f.message.serial(), {key(17, 1000)});
    f = request();
    answer_entry(f.message.serial(), "m");
    run_until(loop_, [&] { return delegate_.entries.size() == 1; });
    q->start();
    f = request();
    answer_keys(f.message.serial(), {key(3, 1000)});  // same time, lower id: accepted
    f = request();
    EXPECT_EQ(f.message.tag(), request_t::GET_ENTRY_REQUEST);
    answer_entry(f.message.serial(), "m");
    run_until(loop_, [&] { return delegate_.entries.size() == 2; });

    q->start();
    f = request();
    EXPECT_EQ(f.message.next_access_ts(), 1000u);
    // The reference is taken before the answer goes out, because provider_.peer() means the newest
    // link and the queue will soon have opened another.
    auto& old_peer = provider_.peer();
    answer_keys(f.message.serial(), {key(30, 999), key(31, 2000)});
    EXPECT_TRUE(old_peer.eof(loop_)) << "Entry received from MailQuarantine is too old drops the link";
    // The queue comes back by itself on a new link, from its start: the
    // link's failure may have lost a deferral.
    ASSERT_TRUE(run_until(
        loop_, [&] { return provider_.calls == 2; }, std::chrono::seconds(5)));
    f = request();
    EXPECT_EQ(f.message.tag(), request_t::GET_ENTRY_IDS_REQUEST);
    EXPECT_EQ(f.message.next_access_ts(), 0u);
    EXPECT_FALSE(f.message.has_entry_id());
}

TEST_F(store_test, an_empty_page_is_asked_again_after_the_poll_interval)
{
    auto q = store_.make_queue(mq::BCC_FRESH, delegate_);
    q->set_poll_interval(std::chrono::milliseconds(100), std::chrono::milliseconds(100));
    q->start();
    auto f = request();
    answer_keys(f.message.serial(), {});
    EXPECT_TRUE(quiet(std::chrono::milliseconds(60)));
    f = request();
    EXPECT_EQ(f.message.tag(), request_t::GET_ENTRY_IDS_REQUEST);
    // The empty page gave no key to go on from, so the second request is again one for the first
    // page: time 0 and no entry id.
    EXPECT_EQ(f.message.next_access_ts(), 0u);
    EXPECT_FALSE(f.message.has_entry_id());
}

TEST_F(store_test, a_failed_request_reaches_the_delegate_and_the_queue_retries)
{
    auto q = store_.make_queue(mq::BCC_FRESH, delegate_);
    q->set_poll_interval(std::chrono::milliseconds(50), std::chrono::milliseconds(50));
    q->start();
    auto f = request();
    // A refused listing is reported once to the delegate with the service's text and does not stop
    // the queue: the same request comes again after the 50 ms interval without another start().
    answer(answer_t::ALARM, f.message.serial(), [](answer_t& a) {
        a.mutable_error()->set_code(zx::EC_NOT_READY);
        a.mutable_error()->set_what("busy");
    });
    f = request();
    EXPECT_EQ(f.message.tag(), request_t::GET_ENTRY_IDS_REQUEST);
    EXPECT_EQ(delegate_.errors, std::vector<std::string>{"BCC_FRESH: busy"});
}

// Every way handing out a listed entry can fail on the entry itself: the
// service refuses the request, or the descriptor it sends cannot be mapped
// as the record's message (stat, size, map). Each holds only that entry: it
// is logged once, asked for again after a back-off that doubles, and the
// entries behind it are handed out on the same link.
TEST_F(store_test, an_entry_the_service_cannot_hand_over_holds_only_itself)
{
    const auto refuse = [&](std::uint32_t serial) {
        answer(answer_t::ALARM, serial, [](answer_t& a) {
            a.mutable_error()->set_code(zx::EC_IO_ERROR);
            a.mutable_error()->set_what("cannot open message file");
        });
    };
    // The announced size is chosen apart from the file, so a row can send a descriptor that does
    // not match its record.
    const auto send_fd = [&](std::uint32_t serial, int fd, std::uint64_t size) {
        answer(
            answer_t::GET_ENTRY_RESPONSE, serial, [&](answer_t& a) { a.mutable_entry()->set_message_size(size); }, fd);
    };
    struct row_t {
        const char* name;
        // Counts the failed asks including the first: with 3 the entry is asked for four times,
        // and the fourth succeeds.
        int failures;  // asks that fail before one succeeds
        std::function<void(std::uint32_t serial)> fail;
    };
    const row_t rows[] = {
        {"request refused once", 1, refuse},
        {"request refused again and again", 3, refuse},
        {"message file shorter than its size", 1,
         [&](std::uint32_t serial) { send_fd(serial, memfd_with("short"), 100000); }},
        {"message file open for writing only (map refused)", 1,
         [&](std::uint32_t serial) {
             const int fd = memfd_with("a whole message");
             // Opening the file again through /proc gives a descriptor that can write but not
             // read, and a mapping for reading needs a readable one. The announced 15 is the true
             // length of the text, so the size is not what fails here.
             const int wronly = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_CLOEXEC);
             ::close(fd);
             send_fd(serial, wronly, 15);
         }},
        {"descriptor is a pipe", 1,
         [&](std::uint32_t serial) {
             // A pipe has no file contents that could be mapped. The seven bytes really are in it
             // and match the announced size, so a check by reading would not notice.
             int p[2];
             ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
             ASSERT_EQ(::write(p[1], "message", 7), 7);
             ::close(p[1]);
             send_fd(serial, p[0], 7);
         }},
    };
    const int old_level = zx::util::get_log_level();
    // The later failures of an entry are logged below the error level, and the list of waits needs
    // those lines too. The level belongs to the whole process and is put back at the end of the
    // test.
    zx::util::set_log_level(static_cast<int>(zx::util::log_level_t::debug));
    auto q = store_.make_queue(mq::SMTP_FRESH, delegate_);
    // With the poll at an hour, a repeated fetch within the test must come from the entry's own
    // back-off.
    q->set_poll_interval(std::chrono::hours(1), std::chrono::hours(1));
    std::uint64_t id = 100;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one queue and one link, so each takes its own block of ids: 110 to 112,
        // then 120 to 122. Their keys all have time 0, so a later row's page is not older than the
        // cursor the earlier row left.
        id += 10;
        delegate_.entries.clear();
        log_.clear();
        levels_.clear();
        q->start();
        auto f = request();
        ASSERT_EQ(f.message.tag(), request_t::GET_ENTRY_IDS_REQUEST);
        answer_keys(f.message.serial(), {key(id, 0), key(id + 1, 0), key(id + 2, 0)});
        f = request();
        ASSERT_EQ(f.message.entry_id(), id);
        row.fail(f.message.serial());
        // The fetches for id + 1 and id + 2 come while the failed entry waits. behind - id is the
        // number of entries handed out by then, 1 and then 2, and the start() after each lets the
        // queue go on.
        for (const std::uint64_t behind : {id + 1, id + 2}) {
            f = request();
            ASSERT_EQ(f.message.tag(), request_t::GET_ENTRY_REQUEST);
            EXPECT_EQ(f.message.entry_id(), behind) << "the entries behind go on";
            answer_entry(f.message.serial(), "fine");
            ASSERT_TRUE(run_until(loop_, [&] { return delegate_.entries.size() == behind - id; }));
            q->start();
        }
        // The first failure has already happened, so this loop sees the repeats. With failures at
        // 3, passes 1 and 2 fail again and pass 3 breaks out to be answered. Before each fetch the
        // queue lists the next page, which is empty here.
        for (int failed = 1;; ++failed) {
            // Listed first: entries may have come after the cursor meanwhile.
            f = request();
            ASSERT_EQ(f.message.tag(), request_t::GET_ENTRY_IDS_REQUEST);
            EXPECT_TRUE(f.message.has_entry_id()) << "after the cursor, not from the start";
            answer_keys(f.message.serial(), {});
            // The default limit of two seconds would be too short: the third wait alone is four
            // seconds.
            f = request(std::chrono::seconds(20));
            ASSERT_EQ(f.message.tag(), request_t::GET_ENTRY_REQUEST);
            ASSERT_EQ(f.message.entry_id(), id) << "asked for again after its back-off";
            if (failed == row.failures)
                break;
            row.fail(f.message.serial());
        }
        answer_entry(f.message.serial(), "at last");
        ASSERT_TRUE(run_until(loop_, [&] { return delegate_.entries.size() == 3; }));
        EXPECT_EQ(delegate_.entries.back().id(), id);
        EXPECT_EQ(provider_.calls, 1) << "the link stays up";

        std::vector<std::string> errors, waits;
        for (std::size_t i = 0; i < log_.size(); ++i) {
            // Picks the lines about this entry being held back; the space after the number keeps a
            // longer id that begins with the same digits from matching.
            if (log_[i].find("entry " + std::to_string(id) + " ") == std::string::npos ||
                log_[i].find("cannot be handed out") == std::string::npos)
                continue;
            // Only the first failure may be logged as an error. Its repeats are found in waits but
            // not in errors, so a lasting fault does not fill the log.
            if (levels_[i] == zx::util::log_level_t::error)
                errors.push_back(log_[i]);
            const auto at = log_[i].find("again in ");
            // Takes the word after "again in ", which is nine characters long: from "again in 4 s"
            // it cuts out "4". A line without that text yields "?" and fails the comparison.
            waits.push_back(at == std::string::npos ? "?" : log_[i].substr(at + 9, log_[i].find(' ', at + 9) - at - 9));
        }
        EXPECT_EQ(errors.size(), 1u) << "logged once with its id";
        std::vector<std::string> want_waits;
        // Builds the expected waits by doubling from 1, one for each failure: three failures give
        // 1, 2 and 4.
        for (int i = 0, wait = 1; i < row.failures; ++i, wait *= 2)
            want_waits.push_back(std::to_string(wait));
        EXPECT_EQ(waits, want_waits) << "the back-off doubles";
    }
    zx::util::set_log_level(old_level);
}

// A listed key whose entry cannot be handed out now is dropped and the next
// key fetched: nothing behind it waits.
TEST_F(store_test, an_entry_held_by_this_process_is_skipped)
{
    // Entry 16 is in use in this store from here on, so the first row can answer its fetch with a
    // complete entry and still expect it to be skipped.
    entry_t held = new_entry(16);
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    struct row_t {
        const char* name;
        mq::Status status;
        std::uint64_t id;
        std::function<void(std::uint32_t serial)> answer;
    };
    const row_t rows[] = {
        {"held by a task of this process", mq::SMTP_FRESH, 16,
         [&](std::uint32_t serial) { answer_entry(serial, "dup"); }},
        {"removed since it was listed", mq::SMTP_ACCEPTED, 26,
         [&](std::uint32_t serial) {
             answer(answer_t::ALARM, serial, [](answer_t& a) {
                 a.mutable_error()->set_code(zx::EC_RECORD_NOT_FOUND);
                 a.mutable_error()->set_what("no entry 26");
             });
         }},
        {"deferred again since it was listed", mq::BCC_FRESH, 36,
         [&](std::uint32_t serial) { answer_entry(serial, "early", now + 3600); }},
    };
    for (const auto& row : rows) {
        delegate_.entries.clear();
        delegate_.errors.clear();
        auto q = store_.make_queue(row.status, delegate_);
        q->start();
        auto f = request();
        // The second key is the probe: a fetch for it shows that the first was dropped without a
        // wait. That fetch stays unanswered, and the next row works with a queue for another
        // status.
        answer_keys(f.message.serial(), {key(row.id, 10), key(row.id + 2, 20)});
        f = request();
        EXPECT_EQ(f.message.entry_id(), row.id) << row.name;
        row.answer(f.message.serial());
        f = request();
        EXPECT_EQ(f.message.tag(), request_t::GET_ENTRY_REQUEST) << row.name;
        EXPECT_EQ(f.message.entry_id(), row.id + 2) << row.name << ": the entry is dropped and the next key fetched";
        EXPECT_TRUE(delegate_.entries.empty()) << row.name;
        EXPECT_TRUE(delegate_.errors.empty()) << row.name;
    }
}

// The service lists only keys after the cursor; a key released while a page
// was on its way, and that the page's last key passes, would never be listed
// again: the queue files it itself.
TEST_F(store_test, keys_released_while_a_page_is_on_its_way_are_not_passed_by_its_cursor)
{
    // Half a minute ahead, so neither key falls due during the test and both can be seen waiting
    // in q->keys().
    const auto due = static_cast<std::uint64_t>(std::time(nullptr)) + 30;
    entry_t last = new_entry(20, [&](mq::Entry& r) { r.set_next_access_ts(due); });
    entry_t first = new_entry(5, [&](mq::Entry& r) { r.set_next_access_ts(due); });
    auto q = store_.make_queue(mq::SMTP_FRESH, delegate_);
    q->start();
    auto f = request();
    answer_keys(f.message.serial(), {});
    EXPECT_TRUE(quiet()) << "waiting for the poll";

    last.release();
    f = request();
    ASSERT_EQ(f.message.tag(), request_t::GET_ENTRY_IDS_REQUEST) << "asked at once";
    // Released while the listing is unanswered. The page then moves the cursor to (due, 20), and
    // (due, 5) lies before it: a later page would start behind entry 5, so the queue has to file
    // that key itself, ahead of 20.
    first.release();  // its deferral stored after that listing was made
    answer_keys(f.message.serial(), {key(20, due)});
    ASSERT_TRUE(run_until(loop_, [&] { return q->keys().size() == 2; })) << "keys: " << q->keys().size();
    EXPECT_EQ(q->keys().front().entry_id(), 5u);
    EXPECT_EQ(q->keys().back().entry_id(), 20u);

    // Listed again later with a new due time: one key per entry.
    entry_t again = new_entry(5, [&](mq::Entry& r) { r.set_next_access_ts(due - 10); });
    again.release();
    // The earlier key of entry 5 was replaced, not joined by a second one; two keys would have led
    // to two fetches of the same entry.
    ASSERT_EQ(q->keys().size(), 2u);
    EXPECT_EQ(q->keys().front().next_access_ts(), due - 10);
}

TEST_F(store_test, flushes_restart_from_the_first_page_and_other_forms_fail)
{
    auto q = store_.make_queue(mq::SMTP_FRESH, delegate_);
    q->start();
    auto f = request();
    answer_keys(f.message.serial(), {key(40, 50)});
    f = request();
    EXPECT_EQ(f.message.tag(), request_t::GET_ENTRY_REQUEST);
    // The fetch of entry 40 is left open on purpose. Its serial is used after the flush, when the
    // queue has already moved on.
    std::uint32_t stale = f.message.serial();

    answer_t flush;
    flush.set_tag(answer_t::QUEUE_CHANGE_NOTIFICATION);
    // A notification for a status other than the queue's must leave the pending fetch alone.
    flush.set_status(mq::SMTP_ACCEPTED);  // another status: ignored
    provider_.peer().send(flush);
    flush.set_status(mq::SMTP_FRESH);
    *flush.add_queue_key_list() = key(0, 0);
    provider_.peer().send(flush);
    f = request();
    EXPECT_EQ(f.message.tag(), request_t::GET_ENTRY_IDS_REQUEST);
    EXPECT_EQ(f.message.next_access_ts(), 0u);
    EXPECT_FALSE(f.message.has_entry_id());
    // A complete and valid entry, but the flush has made its request void. It must not be handed
    // out, and the empty delegate at the end of this part shows that it was not.
    answer_entry(stale, "late");  // the answer still due is ignored
    answer_keys(f.message.serial(), {key(41, 60)});
    f = request();
    EXPECT_EQ(f.message.entry_id(), 41u);
    EXPECT_TRUE(delegate_.entries.empty());

    // The message is reused, so the old key has to be cleared first. A flush is the single key (0,
    // 0); this one names a real entry, and the client ends the link over it.
    flush.clear_queue_key_list();
    *flush.add_queue_key_list() = key(1, 5);
    auto& old_peer = provider_.peer();
    old_peer.send(flush);
    EXPECT_TRUE(old_peer.eof(loop_)) << "Expected queue flush drops the link";
}

TEST_F(store_test, released_keys_at_or_before_the_cursor_are_filed_in_order)
{
    auto q = store_.make_queue(mq::SMTP_FRESH, delegate_);
    // With no page listed there is no cursor, so nothing can have been passed by: the key is not
    // filed, and the first listing will bring the entry.
    entry_t early = new_entry(5, [](mq::Entry& r) { r.set_next_access_ts(5); });
    early.release();
    EXPECT_FALSE(store_.in_use(5));
    EXPECT_TRUE(q->keys().empty()) << "before any page there is no cursor";

    std::uint64_t soon = static_cast<std::uint64_t>(std::time(nullptr)) + 30;
    q->start();
    auto f = request();
    // The cursor is now (soon, 10), and the two releases below fall on either side of it. (soon +
    // 100, 50) lies after it and is left to a later page; (0, 6) lies before it and must be filed.
    answer_keys(f.message.serial(), {key(10, soon)});
    ASSERT_TRUE(run_until(loop_, [&] { return q->keys().size() == 1; }));
    EXPECT_TRUE(quiet()) << "waiting for the due time";

    entry_t later = new_entry(50, [&](mq::Entry& r) { r.set_next_access_ts(soon + 100); });
    later.release();
    EXPECT_EQ(q->keys().size(), 1u) << "after the cursor: left for a later page";
    entry_t now_due = new_entry(6);  // no due time: reported as 0
    now_due.release();
    ASSERT_EQ(q->keys().size(), 2u);
    EXPECT_EQ(q->keys().front().entry_id(), 6u);
    f = request();
    // The queue was waiting for entry 10, half a minute away. A key filed in front of it has to
    // replace that wait, or entry 6 would come only when 10 is due.
    EXPECT_EQ(f.message.tag(), request_t::GET_ENTRY_REQUEST) << "a new front is scheduled at once";
    EXPECT_EQ(f.message.entry_id(), 6u);
}

// A deferred entry is released with its next due time; a queue that waits
// out an empty page's poll asks for the next page at once instead, so the
// entry comes back after its retry interval, not after the poll.
TEST_F(store_test, a_released_key_after_an_empty_page_is_listed_at_once)
{
    struct row_t {
        const char* name;
        bool cursor;  // a page was listed and its entry handed out before the empty page
    };
    const row_t rows[] = {{"no page listed yet", false}, {"after the cursor", true}};
    std::uint64_t id = 30;
    for (const auto& row : rows) {
        const auto status = row.cursor ? mq::SMTP_ACCEPTED : mq::SMTP_FRESH;
        auto q = store_.make_queue(status, delegate_);
        q->start();
        auto f = request();
        const auto now = static_cast<std::uint64_t>(std::time(nullptr));
        if (row.cursor) {
            // Leaves the cursor at entry 20. The second start() then asks for the page after it,
            // and that is the one answered empty below; without a cursor the very first page is
            // the empty one.
            answer_keys(f.message.serial(), {key(20, now - 1)});
            f = request();
            answer_entry(f.message.serial(), "twenty");
            ASSERT_TRUE(run_until(loop_, [&] { return !q->running(); })) << row.name;
            q->start();
            f = request();
        }
        ASSERT_EQ(f.message.tag(), request_t::GET_ENTRY_IDS_REQUEST) << row.name;
        answer_keys(f.message.serial(), {});
        EXPECT_TRUE(quiet()) << row.name << ": waiting for the poll";

        mq::Entry record;
        boost::optional<entry_t> deferred;
        store_.new_entry(status, record, buffer_with("body"), [&](boost::variant<std::exception_ptr, entry_t> r) {
            if (r.which() == 1)
                deferred.emplace(std::move(boost::get<entry_t>(r)));
        });
        f = request();
        answer(answer_t::PUT_ENTRY_RESPONSE, f.message.serial(), [&](answer_t& a) { a.set_entry_id(++id); });
        if (f.fd >= 0)
            ::close(f.fd);
        ASSERT_TRUE(run_until(loop_, [&] { return deferred.has_value(); })) << row.name;
        {
            auto update = deferred->update();
            update.defer(std::chrono::seconds(2));
        }
        f = request();
        ASSERT_EQ(f.message.tag(), request_t::UPDATE_ENTRY_REQUEST) << row.name;
        // The update is confirmed before the release, since a release waits for the answer to an
        // update still under way.
        answer(answer_t::UPDATE_ENTRY_RESPONSE, f.message.serial());
        deferred->release();

        // Waits one second, less than the two of the deferral, so a request that comes in time was
        // caused by the release and not by the entry falling due.
        auto got = provider_.peer().next(loop_, std::chrono::milliseconds(1000));
        while (got && got->message.tag() == request_t::SUBSCRIBE_TO_QUEUE_CHANGES)
            got = provider_.peer().next(loop_, std::chrono::milliseconds(1000));
        ASSERT_TRUE(got) << row.name << ": no request after the release";
        EXPECT_EQ(got->message.tag(), request_t::GET_ENTRY_IDS_REQUEST) << row.name;
        EXPECT_EQ(got->message.status(), status) << row.name;
        // The listing goes on from where the queue stood: after the cursor if there was one, from
        // the start otherwise.
        EXPECT_EQ(got->message.has_entry_id(), row.cursor) << row.name;
    }
}

// An entry's deferral that never reached the service leaves the service's
// record due at its old time, before the cursor of a queue that listed past
// it, while the key released for it lies after the cursor: no page lists it
// again. Whatever lost the update, the queue lists again from its start and
// the entry is handed out.
TEST_F(store_test, a_lost_update_makes_the_queues_list_from_their_start)
{
    struct row_t {
        const char* name;
        mq::Status status;
        bool new_link;  // the loss ends the link
        std::function<void(std::uint32_t update_serial)> lose;
    };
    // The last row has to stay third. Its lose does nothing, because the loss is a request limit
    // of 300 ms, which is set further down for the row whose name is that of rows[2].
    const row_t rows[] = {
        {"the service closes the link", mq::SMTP_FRESH, true, [&](std::uint32_t) { provider_.peer().close(); }},
        {"the service refuses the update", mq::SMTP_ACCEPTED, false,
         [&](std::uint32_t serial) {
             answer(answer_t::ALARM, serial, [](answer_t& a) { a.mutable_error()->set_code(zx::EC_IO_ERROR); });
         }},
        {"the update times out", mq::BCC_FRESH, true, [&](std::uint32_t) {}},
    };
    std::uint64_t id = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ++id;
        // The set-up requests get a long limit, so the update is the one request that can run out
        // of time.
        client_.set_request_timeout(std::chrono::hours(1));
        const auto now = static_cast<std::uint64_t>(std::time(nullptr));
        entry_t held = new_entry(
            id, [&](mq::Entry& r) { r.set_next_access_ts(now - 20); }, row.status);
        auto q = store_.make_queue(row.status, delegate_);
        q->set_poll_interval(std::chrono::hours(1), std::chrono::hours(1));
        delegate_.entries.clear();
        q->start();
        auto f = request();
        ASSERT_EQ(f.message.tag(), request_t::GET_ENTRY_IDS_REQUEST);
        // Moves the cursor to (now - 10, id + 20). The held entry's stored time, now - 20, lies
        // before that, and its deferred time, about now + 2, lies after it. If the update is lost,
        // a page after the cursor would not show the entry.
        answer_keys(f.message.serial(), {key(id + 20, now - 10)});
        f = request();
        ASSERT_EQ(f.message.entry_id(), id + 20);
        answer_entry(f.message.serial(), "listed");
        ASSERT_TRUE(run_until(loop_, [&] { return delegate_.entries.size() == 1; }));
        q->start();
        f = request();
        ASSERT_EQ(f.message.tag(), request_t::GET_ENTRY_IDS_REQUEST);
        ASSERT_TRUE(f.message.has_entry_id()) << "listed after the cursor";
        answer_keys(f.message.serial(), {});
        EXPECT_TRUE(quiet()) << "waiting for the poll";

        // The held entry's attempt failed for one recipient: deferred with
        // only that one and released at once, as the pipeline does.
        if (row.name == rows[2].name)
            client_.set_request_timeout(std::chrono::milliseconds(300));
        store_.set_removal_resend(std::chrono::milliseconds(300));
        {
            auto update = held.update();
            mq::SmtpRecipient refused;
            refused.set_recipient("b@example");
            update.set_recipients({refused});
            update.defer(std::chrono::seconds(2));
        }
        auto sent = request();
        ASSERT_EQ(sent.message.tag(), request_t::UPDATE_ENTRY_REQUEST);
        // Released with the update still unanswered. The store must not yet treat the entry as
        // free, because the service may hold the old record with its old recipients.
        held.release();
        EXPECT_TRUE(quiet()) << "the release waits for the update's answer";
        // Read before the loss, so exactly one further call shows the new link.
        const int calls = provider_.calls;
        row.lose(sent.message.serial());
        if (row.new_link) {
            ASSERT_TRUE(run_until(
                loop_, [&] { return provider_.calls == calls + 1; }, std::chrono::seconds(10)));
        }
        // Until the service confirms the update the entry stays held, though
        // the queue lists it from the start: its record still names the
        // recipient that has the message.
        bool listed = false, confirmed = false;
        // The listing shows the entry at its old time, as a service that missed the update would.
        // The other key is put an hour ahead so that it is not fetched: the helper accepts fetches
        // for this entry alone.
        serve_until_handed_out(id, {key(id, now - 20), key(id + 20, now + 3600)}, listed, confirmed,
                               [&](const request_t& resent) {
                                   ASSERT_EQ(resent.entry_update().smtp_recipient_size(), 1);
                                   EXPECT_EQ(resent.entry_update().smtp_recipient(0).recipient(), "b@example");
                                   // The resent update must carry the due time of the first one; a
                                   // time reckoned anew at each resend would push the retry
                                   // further back.
                                   EXPECT_EQ(resent.entry_update().next_access_ts(),
                                             sent.message.entry_update().next_access_ts());
                               });
        EXPECT_TRUE(listed) << "no listing from the start after the loss";
        EXPECT_TRUE(confirmed) << "the lost update was not sent again";
        delegate_.entries.clear();
    }
}

// The link had gone idle when the service went down: the deferral fails
// on the connect, not on a link that was up. Once a link is made again the
// queues list from their start, or the entry stays behind the cursor.
TEST_F(store_test, an_update_lost_on_a_failed_connect_makes_the_queues_list_from_their_start)
{
    client_.set_request_timeout(std::chrono::hours(1));
    client_.set_idle_timeout(std::chrono::milliseconds(200));
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    entry_t held = new_entry(1, [&](mq::Entry& r) { r.set_next_access_ts(now - 20); });
    auto q = store_.make_queue(mq::SMTP_FRESH, delegate_);
    q->set_poll_interval(std::chrono::hours(1), std::chrono::hours(1));
    q->start();
    auto f = request();
    ASSERT_EQ(f.message.tag(), request_t::GET_ENTRY_IDS_REQUEST);
    answer_keys(f.message.serial(), {key(21, now - 10)});
    f = request();
    ASSERT_EQ(f.message.entry_id(), 21u);
    answer_entry(f.message.serial(), "listed");
    ASSERT_TRUE(run_until(loop_, [&] { return delegate_.entries.size() == 1; }));
    q->start();
    f = request();
    ASSERT_EQ(f.message.tag(), request_t::GET_ENTRY_IDS_REQUEST);
    answer_keys(f.message.serial(), {});
    ASSERT_TRUE(run_until(
        loop_, [&] { return !client_.linked(); }, std::chrono::seconds(10)))
        << "the idle link is dropped";
    // Set back before the new link is made, which would otherwise be dropped after 200 ms without
    // traffic.
    client_.set_idle_timeout(std::chrono::hours(1));

    provider_.auto_connect = false;
    store_.set_removal_resend(std::chrono::milliseconds(300));
    {
        auto update = held.update();
        update.defer(std::chrono::seconds(2));
    }
    // The loop has not run since the update's scope ended, so the link was asked for right there.
    // That request is now failed by hand, before later connects are let through again.
    ASSERT_EQ(provider_.waiting.size(), 1u);
    provider_.fail(std::make_exception_ptr(std::runtime_error("connection refused")));
    provider_.auto_connect = true;
    held.release();
    // The update goes again by itself, on a new link, which lists from the start.
    ASSERT_TRUE(run_until(
        loop_, [&] { return client_.linked(); }, std::chrono::seconds(10)));
    bool listed = false, confirmed = false;
    // The key at now - 20 is the stored time the lost deferral should have replaced. Entry 21 is
    // listed an hour ahead so that the queue does not fetch it.
    serve_until_handed_out(1, {key(1, now - 20), key(21, now + 3600)}, listed, confirmed, [](const request_t&) {});
    EXPECT_TRUE(listed) << "no listing after the link came back";
    EXPECT_TRUE(confirmed) << "the lost update was not sent again";
}

TEST_F(store_test, a_key_not_yet_due_waits_for_its_second)
{
    auto q = store_.make_queue(mq::SMTP_FRESH, delegate_);
    q->start();
    auto f = request();
    auto due = static_cast<std::uint64_t>(std::time(nullptr)) + 1;
    answer_keys(f.message.serial(), {key(9, due)});
    EXPECT_TRUE(quiet(std::chrono::milliseconds(300)));
    auto got = provider_.peer().next(loop_, std::chrono::milliseconds(3000));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->message.entry_id(), 9u);
    // The clock counts whole seconds, so being greater than due - 1 means at or after due: the
    // fetch must not come in the second before.
    EXPECT_GT(static_cast<std::uint64_t>(std::time(nullptr)), due - 1);
}

// value() throws if no list is recorded, so a part that knows nothing cannot pass for one with an
// empty list.
std::list<std::string> ids(const boost::optional<std::list<zx::tavrix::sample_id_t>>& samples)
{
    std::list<std::string> out;
    for (const auto& s : samples.value())
        out.push_back(s.value);
    return out;
}

TEST_F(store_test, a_part_cache_lives_in_the_entry_records)
{
    using nlohmann::json;
    json params = {{"sample_run_time", 60}, {"platforms", {"win10"}}};
    struct row_t {
        const char* name;
        // part and other belong to the same entry but have different paths, so a row can check
        // that what is recorded for one is not found through the other.
        std::function<void(ks::mailq::mime_part_t& part, ks::mailq::mime_part_t& other)> run;
        std::function<void(ks::mailq::mime_part_t& part, ks::mailq::mime_part_t& other)> check;
        // The number of updates the row may send. It shows which calls were ignored because the
        // part already had an answer.
        int want_updates;
    };
    std::vector<row_t> rows = {
        {"nothing recorded", [](auto&, auto&) {},
         [&](auto& p, auto&) {
             EXPECT_FALSE(p.get_samples());
             EXPECT_FALSE(p.get_analysis("s1", params));
         },
         0},
        {"samples read back at once, in order",
         [](auto& p, auto&) {
             p.put_samples(std::list<std::string>{"s2", "s1"});
         },
         [](auto& p, auto&) {
             EXPECT_EQ(ids(p.get_samples()), (std::list<std::string>{"s2", "s1"}));
         },
         1},
        {"an empty list records the part",
         [](auto& p, auto&) {
             // An empty list is a result too: it makes the part known, so the second call changes
             // nothing and sends nothing. One update goes out, and the list reads back empty.
             p.put_samples(std::list<std::string>{});
             p.put_samples(std::list<std::string>{"s1"});
         },
         [](auto& p, auto&) { EXPECT_TRUE(p.get_samples()->empty()); }, 1},
        {"an analysis records the part and its sample",
         [&](auto& p, auto&) {
             // Recording an analysis also records the part with sample s1, so the later list with
             // s9 comes too late and is ignored.
             p.put_analysis("s1", params, "a1");
             p.put_samples(std::list<std::string>{"s9"});
         },
         [&](auto& p, auto&) {
             EXPECT_EQ(ids(p.get_samples()), std::list<std::string>{"s1"});
             EXPECT_EQ(*p.get_analysis("s1", params), "a1");
         },
         1},
        {"samples in place of unknown ones are read back, and their analysis",
         [&](auto& p, auto&) {
             p.put_samples(std::list<std::string>{"s1"});
             p.put_analysis("s1", params, "a1");
             // Unlike put_samples(), this replaces a list already recorded: s1 no longer shows and
             // s2 takes its place. With the two analyses, the four calls of this row send four
             // updates.
             p.replace_samples(std::list<zx::tavrix::sample_id_t>{{"s2"}});
             p.put_analysis("s2", params, "a2");
         },
         [&](auto& p, auto&) {
             EXPECT_EQ(ids(p.get_samples()), std::list<std::string>{"s2"});
             EXPECT_EQ(*p.get_analysis("s2", params), "a2");
         },
         4},
        {"equal parameters are recorded once",
         [&](auto& p, auto&) {
             // The second call finds an analysis for the same sample and parameters, so a1 stays
             // and a2 is not sent.
             p.put_analysis("s1", params, "a1");
             p.put_analysis("s1", params, "a2");
         },
         [&](auto& p, auto&) { EXPECT_EQ(*p.get_analysis("s1", params), "a1"); }, 1},
        {"another part's sample is not this part's", [&](auto&, auto& o) { o.put_analysis("s1", params, "a1"); },
         [&](auto& p, auto&) { EXPECT_FALSE(p.get_analysis("s1", params)); }, 1},
    };
    std::uint64_t id = 500;
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        entry_t e = new_entry(++id);
        ks::mailq::mime_part_t part(e, "1.2"), other(e, "1.3");
        row.run(part, other);
        // The updates have not been answered yet, so what is read here comes from the entry's
        // local record.
        row.check(part, other);
        int updates = 0;
        while (!quiet(std::chrono::milliseconds(30)))
            ;
        // Counts the update requests until 50 ms pass without a frame. The put made by new_entry()
        // was already taken from the link and is not among them.
        for (auto f = provider_.peer().next(loop_, std::chrono::milliseconds(50)); f;
             f = provider_.peer().next(loop_, std::chrono::milliseconds(50)))
            updates += f->message.tag() == request_t::UPDATE_ENTRY_REQUEST;
        EXPECT_EQ(updates, row.want_updates);
    }
}

TEST_F(store_test, stored_parameters_match_as_json_values)
{
    entry_t e = new_entry(9, [](mq::Entry& r) {
        auto* part = r.add_mime_part();
        part->set_path("2");
        auto* sample = part->add_tavrix_sample();
        sample->set_id("s");
        auto* a = sample->add_analysis();
        // The same values as params below, but with other spacing and member order, so a
        // comparison of the texts would fail where one of the parsed values succeeds.
        a->set_params("{ \"platforms\" : [\"win10\"],  \"sample_run_time\": 60 }");
        a->set_id("stored");
        auto* bad = sample->add_analysis();
        // Placed second on purpose. The first lookup matches the analysis before it and does not
        // get this far; the second, with 61 in place of 60, finds no match there, goes on to this
        // text and throws.
        bad->set_params("not json");
        bad->set_id("broken");
    });
    ks::mailq::mime_part_t part(e, "2");
    nlohmann::json params = {{"sample_run_time", 60}, {"platforms", {"win10"}}};
    EXPECT_EQ(*part.get_analysis("s", params), "stored") << "member order and spacing do not matter";
    nlohmann::json other = {{"sample_run_time", 61}, {"platforms", {"win10"}}};
    EXPECT_THROW(part.get_analysis("s", other), nlohmann::json::parse_error) << "an unparsable stored text is an error";
}

}  // namespace
