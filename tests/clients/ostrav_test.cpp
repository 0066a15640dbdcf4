// The scanning daemon's client and blob scanner against a scripted daemon on
// a socket pair: ids, the window, data and requests in order, cures, and
// the failures that end one job or all of them.
#include "clients/ostrav/blob_scanner.hpp"
#include "clients/ostrav/ostrav.hpp"

#include "tests/clients/sibling_peer.hpp"

#include "error.pb.h"

#include <gtest/gtest.h>

namespace {

using ks::ostrav::blob_scanner_t;
using ks::ostrav::ostrav_t;
using ks::test::peer_t;

// A link request waits here until the test calls connect() or fail(), so jobs can be made and data
// queued while there is no link.
struct provider_t final : ostrav_t::link_provider_t, ks::test::provider_t<ks::util::stream_socket_t> {
    using ks::test::provider_t<ks::util::stream_socket_t>::provider_t;
    void get_ostrav_link(callback_t callback) override { request(std::move(callback)); }
};

// One delegate may serve several jobs, and the number of errors then tells how many of them were
// failed.
struct delegate_t final : ostrav_t::job_delegate_t {
    void on_error(std::exception_ptr e) override { errors.push_back(ks::test::text_of(e)); }
    std::vector<std::string> errors;
};

// Reads the given number of bytes, in as many calls as the reader is asked.
struct counting_reader_t final : ks::util::basic_reader_t<char> {
    explicit counting_reader_t(std::size_t total) : left(total) {}
    // A call gives as much as was asked for while enough is left, then the rest, then 0. The 0 is
    // the end mark, so the end can be seen only by one more read after the last byte.
    std::size_t read(char* buffer, std::size_t n) override
    {
        const std::size_t k = std::min(n, left);
        std::memset(buffer, 'r', k);
        left -= k;
        return k;
    }
    std::size_t left;
};

// The value is a change added to the window the client has, not a new size, and it may be zero or
// negative.
ov::ServerMessage window(std::int32_t change)
{
    ov::ServerMessage m;
    m.set_tag(ov::ServerMessage::ADJUST_WINDOW);
    m.set_window_change(change);
    return m;
}

// Turns messages into one comparable string: the tag, then a colon and the job id if there is one,
// then for data a slash and the byte count. A three-byte chunk for job 0 is "DATA_CHUNK:0/3 ". The
// space after the last entry is part of the text, so expected strings need it too.
std::string summary(const std::vector<ov::ClientMessage>& messages)
{
    std::string out;
    for (const auto& m : messages) {
        out += ov::ClientMessage::ClientMessageTag_Name(m.tag());
        if (m.has_job_id())
            out += ":" + std::to_string(m.job_id());
        if (m.tag() == ov::ClientMessage::DATA_CHUNK)
            out += "/" + std::to_string(m.data().size());
        out += " ";
    }
    return out;
}

class ostrav_test : public ::testing::Test {
protected:
    boost::asio::io_context io;
    provider_t provider{io};
    // The client gets the provider's address and must be declared after it, so that it is
    // destroyed first.
    ostrav_t client{io, zx::APP_KESTRAD, &provider};
    std::unique_ptr<peer_t> peer;

    // Runs the loop until the client's writes have arrived, then returns the messages that came
    // since the last call. Tests that care only about later traffic call it once and drop the
    // result.
    std::vector<ov::ClientMessage> sent()
    {
        ks::test::settle(io);
        return peer->messages<ov::ClientMessage>();
    }
};

TEST_F(ostrav_test, job_ids_take_the_lowest_free_number_at_the_counter)
{
    delegate_t d;
    auto j0 = client.create_job(&d);
    auto j1 = client.create_job(&d);
    EXPECT_EQ(j0->first, 0u);
    EXPECT_EQ(j1->first, 1u);
    // Job 0 ends while job 1 lives and the counter is at 1. The next id is 2, not the freed 0,
    // because the search never looks below the counter.
    client.reset(j0);
    auto j2 = client.create_job(&d);
    EXPECT_EQ(j2->first, 2u) << "the counter stands at 1, which is in use";
    client.reset(j1);
    client.reset(j2);
    // No job is left, yet the id is 2 again: the counter kept its place and the number under it is
    // free.
    EXPECT_EQ(client.create_job(&d)->first, 2u);
    EXPECT_EQ(provider.requests.size(), 1u) << "one link request for all jobs";
}

TEST_F(ostrav_test, link_opens_with_hello_then_inits_and_waits_for_the_window)
{
    delegate_t d;
    auto j0 = client.create_job(&d);
    auto j1 = client.create_job(&d);
    // Data and request are queued before there is a link. They must stay behind the handshake and
    // the INIT of both jobs, and then wait for the window.
    client.add_chunk(j0, "abc");
    client.scan(j0, ov::ScanOptions(), [](zx::ScanReport) {});
    peer = provider.connect();
    auto first = sent();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0].origin(), zx::APP_KESTRAD);
    EXPECT_TRUE(first[0].flow_control());
    EXPECT_EQ(summary(first), "HELLO INIT:0 INIT:1 ");
    peer->write(window(0));
    peer->write(window(-5));
    EXPECT_EQ(summary(sent()), "") << "a window at or below 0 sends nothing";
    peer->write(window(10));
    EXPECT_EQ(summary(sent()), "DATA_CHUNK:0/3 SCAN_REQUEST:0 ");
    // The changes add up to 0 + 0 - 5 + 10 = 5, and the three bytes of data leave 2. The scan
    // request takes nothing from the window.
    EXPECT_EQ(client.window(), 2);
    (void)j1;
}

TEST_F(ostrav_test, a_chunk_waits_for_a_window_of_its_whole_size)
{
    delegate_t d;
    auto j0 = client.create_job(&d);
    peer = provider.connect();
    (void)sent();
    client.add_chunk(j0, std::string(1001, 'x'));
    // An empty chunk needs no window, but it stands behind a chunk that does not fit yet. It must
    // not overtake it, or the data would arrive out of order.
    client.add_chunk(j0, "");
    // The chunk is one byte larger than this window. It is held back whole, not split, until the
    // extra byte of window arrives.
    peer->write(window(1000));
    EXPECT_EQ(summary(sent()), "");
    peer->write(window(1));
    EXPECT_EQ(summary(sent()), "DATA_CHUNK:0/1001 DATA_CHUNK:0/0 ") << "an empty chunk goes out at window 0";
    EXPECT_EQ(client.window(), 0);
}

TEST_F(ostrav_test, a_reader_is_drained_only_as_far_as_the_window)
{
    delegate_t d;
    auto j0 = client.create_job(&d);
    peer = provider.connect();
    (void)sent();
    client.set_reader(j0, std::make_unique<counting_reader_t>(100000));
    client.scan(j0, ov::ScanOptions(), [](zx::ScanReport) {});
    // Of the 70000 bytes allowed, two full pieces of 32768 take 65536 and the last piece gets the
    // remaining 4464. The reader still holds 30000.
    peer->write(window(70000));
    EXPECT_EQ(summary(sent()), "DATA_CHUNK:0/32768 DATA_CHUNK:0/32768 DATA_CHUNK:0/4464 ");
    peer->write(window(30000));
    EXPECT_EQ(summary(sent()), "DATA_CHUNK:0/30000 ") << "the window is used up before the reader's end shows";
    // At window 0 the reader is not asked again, so its end is still unknown and the scan request
    // has to wait. One byte of window allows the read that returns 0.
    peer->write(window(1));
    EXPECT_EQ(summary(sent()), "SCAN_REQUEST:0 ") << "the reader's end completes the data";
}

TEST_F(ostrav_test, failures_of_the_whole_link)
{
    const std::string type = "message ov.ServerMessage tagged ";
    // The partial call is needed because these messages are left incomplete on purpose, and it
    // writes them without checking required fields.
    auto make = [](std::function<void(ov::ServerMessage&)> f) {
        ov::ServerMessage m;
        f(m);
        return m.SerializePartialAsString();
    };
    struct row_t {
        const char* name;
        std::string frame;
        std::string want;
    };
    const std::vector<row_t> rows = {
        {"garbage", "\xff\xff\xff", "ov.ServerMessage: invalid message format"},
        {"window without change", make([](auto& m) { m.set_tag(ov::ServerMessage::ADJUST_WINDOW); }),
         type + "ADJUST_WINDOW does not have field window_change set"},
        {"scan response without job", make([](auto& m) {
             m.set_tag(ov::ServerMessage::SCAN_RESPONSE);
             m.mutable_scan_report()->set_object("x");
         }),
         type + "SCAN_RESPONSE does not have field job_id set"},
        {"alarm without error", make([](auto& m) {
             m.set_tag(ov::ServerMessage::ALARM);
             m.set_job_id(0);
         }),
         type + "ALARM does not have field error set"},
        {"report nobody asked for", make([](auto& m) {
             // Job 1 exists but has asked for no scan. A known id is not enough: a report without
             // an open request ends the link, as does data that was not requested.
             m.set_tag(ov::ServerMessage::SCAN_RESPONSE);
             m.set_job_id(1);
             m.mutable_scan_report()->set_object("x");
         }),
         "Unexpected scan response"},
        {"data chunk nobody asked for", make([](auto& m) {
             m.set_tag(ov::ServerMessage::DATA_CHUNK);
             m.set_job_id(0);
             m.set_data("x");
         }),
         "Unexpected data chunk"},
    };
    for (const auto& r : rows) {
        // One delegate stands for all three jobs, so three equal errors prove that the failure
        // reached every job and not just the one named in the frame.
        delegate_t d;
        auto j0 = client.create_job(&d);
        auto j1 = client.create_job(&d);
        auto j2 = client.create_job(&d);
        (void)j0, (void)j1, (void)j2;
        peer = provider.connect();
        (void)sent();
        peer->write_frame(r.frame);
        ks::test::run_until(io, [&] { return d.errors.size() == 3; });
        ASSERT_EQ(d.errors.size(), 3u) << r.name;
        for (const auto& e : d.errors)
            EXPECT_EQ(e, r.want) << r.name;
        EXPECT_FALSE(client.linked()) << r.name;
        EXPECT_TRUE(ks::test::run_until(io, [&] { return peer->closed(); })) << r.name;
        delegate_t next;
        // A lost link also resets the id counter. Had it stayed at 2, this job would have been
        // given 2, since the old jobs are gone.
        EXPECT_EQ(client.create_job(&next)->first, 0u) << r.name << ": ids start again at 0";
        // Fails the link request made for the job just created. That job must end here, because
        // its delegate goes out of scope with the row and the client lives on.
        provider.fail("no daemon");
    }
}

TEST_F(ostrav_test, alarm_fails_one_job_with_its_code_and_text)
{
    delegate_t a, b;
    auto j0 = client.create_job(&a);
    // The handle is not kept. Dropping it does not end the job, which is still counted after the
    // alarm has removed the other one.
    client.create_job(&b);
    peer = provider.connect();
    (void)sent();
    ov::ServerMessage m;
    m.set_tag(ov::ServerMessage::ALARM);
    m.set_job_id(j0->first);
    m.mutable_error()->set_code(zx::EC_PROTOCOL_VIOLATION);
    m.mutable_error()->set_what("engine gave up");
    peer->write(m);
    ks::test::run_until(io, [&] { return !a.errors.empty(); });
    EXPECT_EQ(a.errors, std::vector<std::string>{"engine gave up"});
    EXPECT_TRUE(b.errors.empty());
    EXPECT_EQ(client.jobs(), 1u);
    EXPECT_TRUE(client.linked());
    EXPECT_EQ(summary(sent()), "") << "no RESET for an alarmed job";
}

TEST_F(ostrav_test, idle_link_closes_after_the_last_job)
{
    client.set_idle_timeout(std::chrono::milliseconds(30));
    delegate_t d;
    auto j0 = client.create_job(&d);
    peer = provider.connect();
    (void)sent();
    // The idle time begins when the last job ends. Both sides are checked after it: the client
    // forgets the link and the peer sees its end closed.
    client.reset(j0);
    EXPECT_TRUE(ks::test::run_until(io, [&] { return !client.linked(); }));
    EXPECT_TRUE(ks::test::run_until(io, [&] { return peer->closed(); }));
}

// Delegates that react to a lost link by resetting jobs and asking again.
TEST_F(ostrav_test, delegates_may_reset_and_create_jobs_while_a_lost_link_is_reported)
{
    struct resetting_t final : ostrav_t::job_delegate_t {
        ostrav_t* client = nullptr;
        std::vector<ostrav_t::job_handle_t> to_reset;
        ostrav_t::job_delegate_t* again = nullptr;
        int told = 0;
        void on_error(std::exception_ptr) override
        {
            ++told;
            // Resets jobs from inside the client's own error report, so the client must cope with
            // its jobs changing while it goes through them. The list is cleared afterwards because
            // these handles must not be used twice.
            for (auto job : to_reset)
                client->reset(job);
            to_reset.clear();
            // The pointer is emptied before the job is made, so a further error would not create a
            // second one.
            if (again)
                client->create_job(std::exchange(again, nullptr));
        }
    };
    resetting_t first, second, third;
    delegate_t retried;
    auto j0 = client.create_job(&first);
    auto j1 = client.create_job(&second);
    auto j2 = client.create_job(&third);
    first.client = second.client = third.client = &client;
    // The first delegate removes jobs 0 and 2, so the third is never told. The second is then told
    // and creates a job for the fourth delegate. That job belongs to the next link and must not
    // receive the old error.
    first.to_reset = {j0, j2};  // its own job and a later one, before that one is told
    second.again = &retried;
    peer = provider.connect();
    (void)sent();
    peer->write_frame("\xff\xff\xff");
    ks::test::run_until(io, [&] { return second.told == 1; });
    EXPECT_EQ(first.told, 1);
    EXPECT_EQ(second.told, 1);
    EXPECT_EQ(third.told, 0) << "a job reset before its turn is not told";
    EXPECT_TRUE(retried.errors.empty());
    EXPECT_EQ(client.jobs(), 1u) << "only the job made while the loss was told stays";
    (void)j1;
}

// Data queued for a link that is then lost belongs to jobs that ended with
// it: the next link carries the new job's data and request once each.
TEST_F(ostrav_test, a_lost_link_leaves_no_queued_send_behind)
{
    using queue_t = std::function<void(ostrav_t&, ostrav_t::job_handle_t)>;
    const queue_t chunk = [](ostrav_t& c, ostrav_t::job_handle_t j) { c.add_chunk(j, "abc"); };
    // Has both kinds of pending data on one job, so the order can be checked: the chunk of 3 bytes
    // goes before the reader's 5.
    const queue_t chunk_and_reader = [](ostrav_t& c, ostrav_t::job_handle_t j) {
        c.add_chunk(j, "abc");
        c.set_reader(j, std::make_unique<counting_reader_t>(5));
    };
    struct row_t {
        const char* name;
        queue_t queue;
        bool reset_then_idle;  // else the daemon closes the link under the job
        std::string want;
    };
    const std::vector<row_t> rows = {
        {"chunk, link lost", chunk, false, "DATA_CHUNK:0/3 SCAN_REQUEST:0 "},
        {"chunk and reader, link lost", chunk_and_reader, false, "DATA_CHUNK:0/3 DATA_CHUNK:0/5 SCAN_REQUEST:0 "},
        {"chunk, job reset, idle link closed", chunk, true, "DATA_CHUNK:0/3 SCAN_REQUEST:0 "},
    };
    for (const auto& row : rows) {
        // Each row has its own provider and client, so a send left over from one row cannot show
        // up in another. The fixture's client takes no part; only its peer slot is used.
        provider_t links{io};
        ostrav_t scanner{io, zx::APP_KESTRAD, &links};
        scanner.set_idle_timeout(std::chrono::milliseconds(30));
        delegate_t lost;
        auto old = scanner.create_job(&lost);
        row.queue(scanner, old);
        scanner.scan(old, ov::ScanOptions(), [](zx::ScanReport) {});
        peer = links.connect();
        EXPECT_EQ(summary(sent()), "HELLO INIT:0 ") << row.name << ": no window yet, the data waits";
        if (row.reset_then_idle) {
            scanner.reset(old);
        } else {
            peer->close();
            EXPECT_TRUE(ks::test::run_until(io, [&] { return !lost.errors.empty(); })) << row.name;
        }
        ASSERT_TRUE(ks::test::run_until(io, [&] { return !scanner.linked(); })) << row.name;
        EXPECT_EQ(scanner.jobs(), 0u) << row.name;

        delegate_t d;
        auto job = scanner.create_job(&d);
        // The id must be the same as before for the test to mean anything: a send left in the
        // queue for the old job 0 would now go out as if it were the new job's.
        ASSERT_EQ(job->first, 0u) << row.name << ": the new job takes the old job's id";
        row.queue(scanner, job);
        scanner.scan(job, ov::ScanOptions(), [](zx::ScanReport) {});
        peer = links.connect();
        EXPECT_EQ(summary(sent()), "HELLO INIT:0 ") << row.name;
        // The window has room for far more than the 3 or 8 bytes expected. A leftover chunk would
        // therefore be sent as well and spoil the comparison, not stay hidden behind a full
        // window.
        peer->write(window(100));
        EXPECT_EQ(summary(sent()), row.want) << row.name;
        EXPECT_TRUE(d.errors.empty()) << row.name;
        // The delegates are declared after the client and destroyed before it, so the job must be
        // ended before the row is.
        scanner.reset(job);
        ASSERT_TRUE(ks::test::run_until(io, [&] { return !scanner.linked(); })) << row.name;
    }
}

TEST_F(ostrav_test, a_refusal_within_the_request_reaches_the_job_from_the_loop)
{
    struct refusing_t final : ostrav_t::link_provider_t {
        void get_ostrav_link(
            std::function<void(std::exception_ptr, std::unique_ptr<ks::util::stream_socket_t>)> callback) override
        {
            // Calls back before returning, which means while create_job is still running. The
            // caller has no handle yet, so the client must keep the error for the loop to deliver.
            callback(std::make_exception_ptr(std::runtime_error("no daemon")), nullptr);
        }
    } refusing;
    ostrav_t refused{io, zx::APP_KESTRAD, &refusing};
    delegate_t d;
    auto job = refused.create_job(&d);
    EXPECT_TRUE(d.errors.empty()) << "not while the job is being made";
    EXPECT_EQ(refused.jobs(), 1u);
    // The link has already been refused, but the job still exists and must accept a request. The
    // failure then removes the job from the loop.
    refused.scan(job, ov::ScanOptions(), [](zx::ScanReport) {});
    ks::test::run_until(io, [&] { return !d.errors.empty(); });
    EXPECT_EQ(d.errors, std::vector<std::string>{"no daemon"});
    EXPECT_EQ(refused.jobs(), 0u);
}

class blob_scanner_test : public ostrav_test {
protected:
    // Built on the fixture's client and declared in the derived class, so it is destroyed before
    // that client.
    blob_scanner_t scanner{client};
    int signals = 0;
    struct result_t {
        std::string error;
        std::string object;
        // Unset means that no cured data was fetched, which is not the same as a list without
        // pieces.
        boost::optional<std::list<std::string>> data;
    };
    std::vector<result_t> results;

    blob_scanner_t::scan_callback_t callback()
    {
        return [this](std::exception_ptr e, zx::ScanReport r, boost::optional<std::list<std::string>> data) {
            results.push_back({ks::test::text_of(e), r.object(), std::move(data)});
        };
    }
    void SetUp() override
    {
        // The signal is not limited to failures: a cured scan that succeeds counts one, three
        // scans on a lost link count three, and cancelled scans count none.
        scanner.error_signal.connect([this](std::exception_ptr) { ++signals; });
    }
    void answer(std::uint32_t job, bool cured)
    {
        ov::ServerMessage m;
        m.set_tag(ov::ServerMessage::SCAN_RESPONSE);
        m.set_job_id(job);
        m.mutable_scan_report()->set_object("part");
        m.mutable_scan_report()->set_cured(cured);
        peer->write(m);
    }
    // Announces the total number of bytes, which the chunks after it have to add up to.
    void data_response(std::uint32_t job, std::uint64_t size)
    {
        ov::ServerMessage m;
        m.set_tag(ov::ServerMessage::GET_DATA_RESPONSE);
        m.set_job_id(job);
        m.set_data_size(size);
        peer->write(m);
    }
    void chunk(std::uint32_t job, const std::string& data)
    {
        ov::ServerMessage m;
        m.set_tag(ov::ServerMessage::DATA_CHUNK);
        m.set_job_id(job);
        m.set_data(data);
        peer->write(m);
    }
};

TEST_F(blob_scanner_test, buffers_are_cut_into_pieces)
{
    const std::vector<std::pair<std::size_t, std::string>> rows = {
        {70000, "DATA_CHUNK:0/32768 DATA_CHUNK:0/32768 DATA_CHUNK:0/4464 SCAN_REQUEST:0 "},
        {32768, "DATA_CHUNK:0/32768 SCAN_REQUEST:0 "},
        {0, "DATA_CHUNK:0/0 SCAN_REQUEST:0 "},
    };
    for (const auto& [size, want] : rows) {
        const std::string data(size, 'd');
        // A buffer of 70000 bytes gives two pieces of 32768 and one of 4464. An empty buffer still
        // gives one empty chunk, so data comes before the request in that case too.
        auto task = scanner.scan(boost::asio::buffer(data), ov::ScanOptions(), callback());
        // The link is made in the first row and kept for the others, with a window of 1048576
        // bytes, more than any row needs.
        if (!peer) {
            peer = provider.connect();
            peer->write(window(1 << 20));
        }
        auto messages = sent();
        // HELLO is sent once for the link and would appear in the first row only, so the opening
        // messages are removed before comparing.
        std::erase_if(messages, [](const ov::ClientMessage& m) {
            return m.tag() == ov::ClientMessage::HELLO || m.tag() == ov::ClientMessage::INIT;
        });
        EXPECT_EQ(summary(messages), want) << size;
        scanner.cancel(task);
        EXPECT_EQ(summary(sent()), "RESET:0 ") << size;
        // Gives back the bytes just used, so the next row starts with the same window.
        peer->write(window(static_cast<std::int32_t>(size)));
    }
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(signals, 0);
}

TEST_F(blob_scanner_test, cure_fetches_the_cured_pieces)
{
    ov::ScanOptions cure;
    cure.set_cure(true);
    scanner.scan(boost::asio::buffer("infected", 8), cure, callback());
    peer = provider.connect();
    peer->write(window(100));
    (void)sent();
    // All answers are written at once, ahead of the client's data request. The socket keeps their
    // order, so the client handles the report and asks for the data before it reads the size and
    // the pieces.
    answer(0, true);
    data_response(0, 15);
    chunk(0, std::string(10, 'a'));
    chunk(0, "");
    chunk(0, std::string(5, 'b'));
    ks::test::run_until(io, [&] { return !results.empty(); });
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0].data);
    // The sizes 10 and 5 reach the announced 15 and complete the fetch. The empty piece between
    // them neither ends it nor appears in the list.
    EXPECT_EQ(*results[0].data, (std::list<std::string>{std::string(10, 'a'), std::string(5, 'b')}));
    EXPECT_EQ(summary(sent()), "GET_DATA_REQUEST:0 RESET:0 ");
    EXPECT_EQ(signals, 1);
}

TEST_F(blob_scanner_test, no_fetch_without_a_cure)
{
    ov::ScanOptions cure;
    cure.set_cure(true);
    scanner.scan(boost::asio::buffer("clean", 5), cure, callback());
    scanner.scan(boost::asio::buffer("cured, not asked", 16), ov::ScanOptions(), callback());
    peer = provider.connect();
    peer->write(window(100));
    (void)sent();
    // Covers the two halves of the condition: job 0 asked for a cure but nothing was cured, and
    // job 1 was cured without asking. Data is fetched only when both hold.
    answer(0, false);
    answer(1, true);
    ks::test::run_until(io, [&] { return results.size() == 2; });
    ASSERT_EQ(results.size(), 2u);
    EXPECT_FALSE(results[0].data);
    EXPECT_FALSE(results[1].data);
    EXPECT_EQ(summary(sent()), "RESET:0 RESET:1 ") << "no GET_DATA_REQUEST";
}

TEST_F(blob_scanner_test, a_lost_link_fails_every_scan)
{
    for (int i = 0; i < 3; ++i)
        scanner.scan(boost::asio::buffer("x", 1), ov::ScanOptions(), callback());
    peer = provider.connect();
    (void)sent();
    // No window was ever given, so the data of all three scans is still queued when the link goes.
    peer->close();
    ks::test::run_until(io, [&] { return results.size() == 3; });
    ASSERT_EQ(results.size(), 3u);
    for (const auto& r : results) {
        EXPECT_NE(r.error.find("read failed"), std::string::npos) << r.error;
        // A failed scan still hands over a report, but a blank one.
        EXPECT_EQ(r.object, "");
    }
    EXPECT_EQ(signals, 3);
    EXPECT_EQ(scanner.pending(), 0u);
}

TEST_F(blob_scanner_test, cancel_during_the_fetch_ignores_later_pieces)
{
    ov::ScanOptions cure;
    cure.set_cure(true);
    auto task = scanner.scan(boost::asio::buffer("infected", 8), cure, callback());
    peer = provider.connect();
    peer->write(window(100));
    answer(0, true);
    data_response(0, 15);
    // Ten of the 15 announced bytes have arrived, so the scan is cancelled with its fetch half
    // done.
    chunk(0, std::string(10, 'a'));
    ks::test::settle(io);
    scanner.cancel(task);
    // This is the first read of the peer's messages and holds everything since HELLO, so only the
    // last one is compared.
    auto last = sent();
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last.back().tag(), ov::ClientMessage::RESET);
    // The peer may have sent this before it saw the RESET. The piece must be dropped quietly,
    // whereas unrequested data for a job that still exists ends the link.
    chunk(0, std::string(5, 'b'));
    ks::test::settle(io);
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(signals, 0);
    EXPECT_TRUE(client.linked()) << "a piece for a job that ended is no protocol error";
}

}  // namespace
