// The native check session over a socket pair, with a fake processor that
// records each started check and lets the test complete it: pieces, serials,
// CANCEL, answers cut into pieces, refused frames and the limits.
#include "rules/native/client.hpp"
#include "rules/native/limits.hpp"

#include "foundation/asio_stream_socket_wrapper.hpp"
#include "foundation/frame_reader.hpp"
#include "foundation/held_bytes.hpp"
#include "foundation/zx/error.hpp"
#include "tests/foundation/io_test_support.hpp"

#include "error.pb.h"
#include "kestrad_client_ipc.pb.h"
#include "list.pb.h"
#include "ostrav_client_ipc.pb.h"

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <google/protobuf/text_format.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ks::ClientMessage;
using ks::ServerMessage;
using ks::legacy::client::client_t;
using ks::legacy::client::session_limits_t;
using ks::legacy::rules::done_t;
using ks::legacy::rules::processing_task_data_t;
namespace limits = ks::legacy::client::limits;
using local = boost::asio::local::stream_protocol;

zx::RuleSet rules_of(const std::string& text)
{
    zx::RuleSet rules;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &rules)) << text;
    return rules;
}

const char* const one_rule = "rule { condition { header_match { item: \"^subject: x\" } } action { reject {} } }";

std::string frame(const std::string& payload)
{
    char header[4];
    ks::util::frame_reader_t::encode_length(header, static_cast<std::uint32_t>(payload.size()), false);
    return std::string(header, 4) + payload;
}

std::string frame(const ClientMessage& message)
{
    return frame(message.SerializeAsString());
}

ClientMessage check(unsigned serial)
{
    ClientMessage m;
    m.set_tag(ClientMessage::CHECK);
    m.set_serial(serial);
    return m;
}

ClientMessage check(unsigned serial, const std::string& data, const char* rules = nullptr)
{
    ClientMessage m = check(serial);
    m.set_data(data);
    if (rules)
        *m.mutable_rule_set() = rules_of(rules);
    return m;
}

ClientMessage cancel(unsigned serial)
{
    ClientMessage m;
    m.set_tag(ClientMessage::CANCEL);
    m.set_serial(serial);
    return m;
}

// The session under test and the client end of its socket.
class session_fixture : public ::testing::Test, public client_t::delegate_t {
protected:
    // The fake takes the message out of the record, as the processing does.
    struct started_t {
        processing_task_data_t* record;
        done_t done;
        std::string message;
    };

    void SetUp() override { start({}); }

    // A new session on a new socket, as if the last one had never been.
    void restart(session_limits_t limits, int fail_at = 0)
    {
        started_.clear();
        finished_ = false;
        eof_ = false;
        operations_ = 0;
        reader_ = ks::util::frame_reader_t(false, 4096, 128u << 20);
        peer_ = local::socket(io_);
        start(limits, fail_at);
    }

    void start(session_limits_t limits, int fail_at = 0)
    {
        limits.held_bytes = &pool_;
        local::socket ours(io_);
        boost::asio::local::connect_pair(ours, peer_);
        std::unique_ptr<ks::util::stream_socket_t> socket =
            std::make_unique<ks::util::local_stream_socket_t>(std::move(ours));
        if (fail_at != 0)
            socket = std::make_unique<ks::test::failing_socket_t>(std::move(socket), fail_at, &operations_);
        session_ = std::make_unique<client_t>(
            *this, std::move(socket),
            [this](processing_task_data_t* record, const done_t& done) {
                started_.push_back({record, done, record->data.value_or("")});
                record->data.reset();
            },
            limits);
    }

    void on_finished() override
    {
        finished_ = true;
        session_.reset();
    }

    // Writes bytes to the session and lets it take them.
    void send(const std::string& bytes)
    {
        bool written = false;
        boost::asio::async_write(peer_, boost::asio::buffer(bytes),
                                 [&](const boost::system::error_code&, std::size_t) { written = true; });
        ASSERT_TRUE(ks::test::run_until(io_, [&] { return written; }));
        ks::test::run_ready(io_);
    }
    void send(const ClientMessage& message) { send(frame(message)); }

    // Reads answers until `count` have arrived (or the peer sees the end).
    std::vector<ServerMessage> read_answers(std::size_t count)
    {
        std::vector<ServerMessage> answers;
        while (answers.size() < count) {
            const auto event = reader_.next();
            if (event.status == ks::util::frame_reader_t::status_t::frame) {
                ServerMessage m;
                EXPECT_TRUE(m.ParseFromArray(event.data, static_cast<int>(event.size)));
                answers.push_back(m);
                continue;
            }
            if (event.status != ks::util::frame_reader_t::status_t::need_more || eof_)
                break;
            std::size_t room = 0;
            char* into = reader_.prepare(room);
            bool done = false;
            peer_.async_read_some(boost::asio::buffer(into, room),
                                  [&](const boost::system::error_code& ec, std::size_t n) {
                                      reader_.commit(n);
                                      eof_ = eof_ || ec;
                                      done = true;
                                  });
            if (!ks::test::run_until(io_, [&] { return done; }))
                break;
        }
        return answers;
    }

    // Nothing more arrives now.
    void expect_quiet()
    {
        ks::test::run_ready(io_);
        peer_.non_blocking(true);
        char byte;
        boost::system::error_code ec;
        peer_.read_some(boost::asio::buffer(&byte, 1), ec);
        EXPECT_EQ(ec, boost::asio::error::would_block) << ec.message();
        peer_.non_blocking(false);
    }

    // The peer sees the connection closed, with nothing before the end.
    void expect_closed()
    {
        ASSERT_TRUE(ks::test::run_until(io_, [&] { return finished_; }));
        EXPECT_TRUE(read_answers(1).empty());
        EXPECT_TRUE(eof_);
    }

    void TearDown() override
    {
        // Nothing is held for checks and answers that are gone.
        if (session_ && session_->open_checks() == 0 && session_->pending_results() == 0) {
            EXPECT_EQ(session_->held_bytes(), 0u);
        }
        // What the session holds is charged to the entrances' total, no more.
        EXPECT_EQ(pool_.held() - others_.bytes(), session_ ? session_->held_bytes() : 0u);
    }

    // Leaves `room` bytes of the total to the session, as if other
    // connections held the rest.
    void leave_room(std::size_t room)
    {
        others_.reset();
        others_.resize(pool_, pool_.total() - pool_.held() - room);
    }

    ks::util::held_bytes_t pool_{256u << 20};
    ks::util::held_bytes_t::share_t others_;
    boost::asio::io_context io_;
    local::socket peer_{io_};
    std::unique_ptr<client_t> session_;
    std::vector<started_t> started_;
    bool finished_ = false;
    bool eof_ = false;
    int operations_ = 0;
    ks::util::frame_reader_t reader_{false, 4096, 128u << 20};
};

TEST_F(session_fixture, PiecesOfOneSerialMakeOneRecord)
{
    ClientMessage first = check(7, "a");
    first.mutable_socket()->set_address("192.0.2.1");
    first.mutable_socket()->set_port(25);
    first.set_helostring("old.example");
    first.add_envelope_rcpt("one@example.org");
    first.add_envelope_rcpt("two@example.org");
    first.set_scan_timeout(5);  // only the CHECK with the rule set counts
    send(first);
    ClientMessage second = check(7, "b");
    second.set_helostring("mx.example");
    second.set_envelope_from("from@example.net");
    second.add_envelope_rcpt("three@example.org");
    send(second);
    send(check(7, "c"));
    EXPECT_TRUE(started_.empty());
    ClientMessage last = check(7);
    *last.mutable_rule_set() = rules_of(one_rule);
    last.set_mail_max_level(3);
    last.set_block_unchecked(true);
    last.set_internal(true);
    send(last);

    ASSERT_EQ(started_.size(), 1u);
    const processing_task_data_t& record = *started_[0].record;
    EXPECT_EQ(started_[0].message, "abc");
    EXPECT_EQ(record.socket->address(), "192.0.2.1");
    EXPECT_EQ(record.helo.value_or(""), "mx.example");
    EXPECT_EQ(record.envelope_from.value_or(""), "from@example.net");
    ASSERT_TRUE(record.envelope_rcpt);
    ASSERT_EQ(record.envelope_rcpt->size(), 1);
    EXPECT_EQ(record.envelope_rcpt->Get(0), "three@example.org");
    EXPECT_EQ(record.rule_set->rule_size(), 1);
    EXPECT_EQ(record.scan_options.mail_max_level(), 3u);
    EXPECT_EQ(record.scan_options.scan_timeout_ms(), 3600000u);
    EXPECT_TRUE(record.block_unchecked);
    EXPECT_TRUE(record.internal);
    expect_quiet();
}

// The same transcript written in reads of every small size gives the same
// record: frames cut anywhere are put together again.
TEST_F(session_fixture, TranscriptCutAnywhere)
{
    std::string transcript;
    ClientMessage first = check(3, "Subject: a\r\n");
    first.set_envelope_from("from@example.net");
    transcript += frame(first) + frame(check(3, "\r\nbody\r\n")) + frame(check(3, "", one_rule));
    for (std::size_t step : {1u, 2u, 3u, 5u, 7u, 64u}) {
        SCOPED_TRACE(step);
        started_.clear();
        for (std::size_t at = 0; at < transcript.size(); at += step)
            send(transcript.substr(at, step));
        ASSERT_EQ(started_.size(), 1u);
        EXPECT_EQ(started_[0].message, "Subject: a\r\n\r\nbody\r\n");
        EXPECT_EQ(started_[0].record->envelope_from.value_or(""), "from@example.net");
        EXPECT_TRUE(started_[0].done(nullptr, ks::MimeScanReport()));
        ASSERT_EQ(read_answers(1).size(), 1u);
    }
}

// Fields 20 to 26 of the CHECK with the rule set, each into its scan option.
TEST(NativeScanOptions, EachFieldIntoItsOption)
{
    struct row_t {
        const char* name;
        std::function<void(ClientMessage&)> set;
        std::function<bool(const ov::ScanOptions&)> holds;
    };
    const std::vector<row_t> rows = {
        {"none: defaults", [](ClientMessage&) {},
         [](const ov::ScanOptions& o) {
             return o.scan_timeout_ms() == 3600000 && o.heuristic_analysis() && o.packer_max_level() == 8 &&
                    o.archive_max_level() == 8 && o.mail_max_level() == 8 && o.container_max_level() == 8 &&
                    o.max_compression_ratio() == 500;
         }},
        {"scan_timeout", [](ClientMessage& m) { m.set_scan_timeout(1500); },
         [](const ov::ScanOptions& o) { return o.scan_timeout_ms() == 1500; }},
        {"heuristic_analysis", [](ClientMessage& m) { m.set_heuristic_analysis(false); },
         [](const ov::ScanOptions& o) { return !o.heuristic_analysis(); }},
        {"packer_max_level", [](ClientMessage& m) { m.set_packer_max_level(1); },
         [](const ov::ScanOptions& o) { return o.packer_max_level() == 1 && o.archive_max_level() == 8; }},
        {"archive_max_level", [](ClientMessage& m) { m.set_archive_max_level(2); },
         [](const ov::ScanOptions& o) { return o.archive_max_level() == 2 && o.packer_max_level() == 8; }},
        {"mail_max_level", [](ClientMessage& m) { m.set_mail_max_level(3); },
         [](const ov::ScanOptions& o) { return o.mail_max_level() == 3 && o.container_max_level() == 8; }},
        {"container_max_level", [](ClientMessage& m) { m.set_container_max_level(4); },
         [](const ov::ScanOptions& o) { return o.container_max_level() == 4 && o.mail_max_level() == 8; }},
        {"max_compression_ratio", [](ClientMessage& m) { m.set_max_compression_ratio(9); },
         [](const ov::ScanOptions& o) { return o.max_compression_ratio() == 9; }},
    };
    for (const auto& row : rows) {
        ClientMessage m = check(1);
        row.set(m);
        EXPECT_TRUE(row.holds(ks::legacy::client::scan_options_of(m))) << row.name;
    }
}

// Each row: the size of the changed message; want: the answer frames as
// (tag, data bytes). Rule set and report travel only in the final READY.
TEST_F(session_fixture, AnswersAreCutIntoPieces)
{
    struct row_t {
        const char* name;
        std::size_t size;
        bool changed;
        std::vector<std::pair<ServerMessage::ServerMessageTag, std::size_t>> want;
    };
    const std::vector<row_t> rows = {
        {"unchanged", 0, false, {{ServerMessage::READY, 0}}},
        {"one short of a piece", 262143, true, {{ServerMessage::READY, 262143}}},
        {"exactly a piece", 262144, true, {{ServerMessage::READY_CHUNK, 262144}, {ServerMessage::READY, 0}}},
        {"600,000 bytes",
         600000,
         true,
         {{ServerMessage::READY_CHUNK, 262144}, {ServerMessage::READY_CHUNK, 262144}, {ServerMessage::READY, 75712}}},
    };
    unsigned serial = 1;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        send(check(serial, "message", one_rule));
        ASSERT_EQ(started_.size(), serial);
        auto& s = started_.back();
        std::string changed;
        for (std::size_t i = 0; i < row.size; ++i)
            changed.push_back(static_cast<char>('a' + i % 26));
        s.record->data.reset();
        if (row.changed)
            s.record->data = changed;
        ks::MimeScanReport report;
        report.add_match()->set_spam_score(4.5f);
        EXPECT_TRUE(s.done(nullptr, report));
        const auto answers = read_answers(row.want.size());
        ASSERT_EQ(answers.size(), row.want.size());
        std::string got;
        for (std::size_t i = 0; i < answers.size(); ++i) {
            const auto& a = answers[i];
            EXPECT_EQ(a.serial(), serial);
            EXPECT_EQ(a.tag(), row.want[i].first) << "frame " << i;
            EXPECT_EQ(a.data().size(), row.want[i].second) << "frame " << i;
            EXPECT_EQ(a.has_data(), row.want[i].second != 0) << "frame " << i;
            const bool last = i + 1 == answers.size();
            EXPECT_EQ(a.has_rule_set(), last);
            EXPECT_EQ(a.has_mime_scan_report(), last);
            got += a.data();
        }
        EXPECT_EQ(got, row.changed ? changed : std::string());
        EXPECT_EQ(answers.back().mime_scan_report().match(0).spam_score(), 4.5f);
        expect_quiet();
        EXPECT_EQ(session_->open_checks(), 0u);
        EXPECT_EQ(session_->pending_results(), 0u);
        EXPECT_EQ(session_->held_bytes(), 0u);
        ++serial;
    }
}

TEST_F(session_fixture, RuleSetWithoutRulesOrVariablesIsLeftOut)
{
    send(check(1, "m", ""));
    ASSERT_EQ(started_.size(), 1u);
    started_[0].done(nullptr, ks::MimeScanReport());
    auto answers = read_answers(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0].has_rule_set());
    EXPECT_TRUE(answers[0].has_mime_scan_report());
}

TEST_F(session_fixture, TwoLargeAnswersAlternate)
{
    send(check(2, "m", one_rule));
    send(check(1, "m", one_rule));
    ASSERT_EQ(started_.size(), 2u);
    for (auto& s : started_) {
        s.record->data = std::string(600000, 'x');
        s.done(nullptr, ks::MimeScanReport());
    }
    const auto answers = read_answers(6);
    std::vector<std::pair<unsigned, int>> got;
    for (const auto& a : answers)
        got.emplace_back(a.serial(), a.tag());
    // Serial 2 finished first and went first; then one piece each per drain,
    // in ascending serial order.
    const std::vector<std::pair<unsigned, int>> want = {
        {2, ServerMessage::READY_CHUNK}, {1, ServerMessage::READY_CHUNK}, {1, ServerMessage::READY_CHUNK},
        {2, ServerMessage::READY_CHUNK}, {1, ServerMessage::READY},       {2, ServerMessage::READY}};
    EXPECT_EQ(got, want);
}

TEST_F(session_fixture, RefusedRuleSetsAreAlarms)
{
    // A rule set that arrives alone for an unknown serial.
    ClientMessage alone = check(5);
    *alone.mutable_rule_set() = rules_of(one_rule);
    send(alone);
    auto answers = read_answers(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].tag(), ServerMessage::ALARM);
    EXPECT_EQ(answers[0].serial(), 5u);
    EXPECT_EQ(answers[0].error().code(), zx::EC_PROTOCOL_VIOLATION);
    EXPECT_TRUE(started_.empty());

    // A second rule set while the first runs: refused, the first goes on.
    send(check(5, "m", one_rule));
    ASSERT_EQ(started_.size(), 1u);
    send(check(5, "late", one_rule));
    answers = read_answers(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].tag(), ServerMessage::ALARM);
    EXPECT_EQ(answers[0].error().code(), zx::EC_PROTOCOL_VIOLATION);
    EXPECT_EQ(started_.size(), 1u);
    EXPECT_EQ(started_[0].message, "m");
    EXPECT_FALSE(started_[0].record->data);
    EXPECT_TRUE(started_[0].done(nullptr, ks::MimeScanReport()));
    answers = read_answers(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].tag(), ServerMessage::READY);
    EXPECT_FALSE(answers[0].has_data());
}

TEST_F(session_fixture, ProcessingErrors)
{
    const char* with_variable = "rule { action { reject {} } } variable { sni_host: \"kept.example\" }";
    // block_unchecked: ALARM with the error.
    ClientMessage blocked = check(1, "m", with_variable);
    blocked.set_block_unchecked(true);
    send(blocked);
    ASSERT_EQ(started_.size(), 1u);
    auto error =
        std::make_exception_ptr(boost::system::system_error(zx::make_error_code(zx::EC_NETWORK_TIMEDOUT), "scan"));
    EXPECT_FALSE(started_[0].done(error, ks::MimeScanReport()));
    auto answers = read_answers(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].tag(), ServerMessage::ALARM);
    EXPECT_EQ(answers[0].error().code(), zx::EC_NETWORK_TIMEDOUT);

    // Without: READY with the message, no rules, the variables kept.
    send(check(2, "m", with_variable));
    ASSERT_EQ(started_.size(), 2u);
    started_[1].record->data = "changed";
    EXPECT_TRUE(started_[1].done(error, ks::MimeScanReport()));
    answers = read_answers(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].tag(), ServerMessage::READY);
    EXPECT_EQ(answers[0].data(), "changed");
    EXPECT_EQ(answers[0].rule_set().rule_size(), 0);
    ASSERT_EQ(answers[0].rule_set().variable_size(), 1);
    EXPECT_EQ(answers[0].rule_set().variable(0).sni_host(), "kept.example");
}

TEST_F(session_fixture, ProcessorThatThrowsIsAProcessingError)
{
    session_ = std::make_unique<client_t>(
        *this, nullptr, [](processing_task_data_t*, const done_t&) { throw std::runtime_error("no engine"); });
    // No socket behind it: the answer is dropped, the check ends.
    ClientMessage m = check(1, "m", one_rule);
    session_->dispatch(m.SerializeAsString().data(), m.ByteSizeLong());
    EXPECT_EQ(session_->open_checks(), 0u);
    EXPECT_EQ(session_->held_bytes(), 0u);
}

TEST_F(session_fixture, CancelEndsChecksAndAnswers)
{
    // A running check: its late completion finds nothing and sends nothing.
    send(check(1, "m", one_rule));
    ASSERT_EQ(started_.size(), 1u);
    send(cancel(1));
    EXPECT_EQ(session_->open_checks(), 0u);
    EXPECT_FALSE(started_[0].done(nullptr, ks::MimeScanReport()));
    // An unknown serial: not an error.
    send(cancel(99));
    expect_quiet();
    // A result being sent: no piece follows the CANCEL. The peer does not
    // read meanwhile, so the socket fills and pieces stay pending.
    send(check(2, "m", one_rule));
    ASSERT_EQ(started_.size(), 2u);
    started_[1].record->data = std::string(8u << 20, 'y');
    started_[1].done(nullptr, ks::MimeScanReport());
    ks::test::run_ready(io_);
    ASSERT_EQ(session_->pending_results(), 1u);
    send(cancel(2));
    EXPECT_EQ(session_->pending_results(), 0u);
    EXPECT_EQ(session_->held_bytes(), 0u);
    send(check(3, "m", one_rule));
    ASSERT_EQ(started_.size(), 3u);
    started_[2].done(nullptr, ks::MimeScanReport());
    // Whatever pieces of 2 were queued before the CANCEL, then 3's READY.
    std::vector<ServerMessage> answers;
    while (answers.empty() || answers.back().serial() != 3) {
        auto more = read_answers(1);
        ASSERT_EQ(more.size(), 1u);
        answers.push_back(more[0]);
    }
    for (const auto& a : answers)
        if (a.serial() == 2) {
            EXPECT_EQ(a.tag(), ServerMessage::READY_CHUNK);
        }
    EXPECT_EQ(answers.back().tag(), ServerMessage::READY);
}

// A client that reuses a serial while the earlier answer's pieces are still
// going out gets the later answer after the earlier one's READY, never among
// its pieces: a small READY, a large one in pieces, or an ALARM.
TEST_F(session_fixture, ReusedSerialWhileAnswerIsSentWaitsItsTurn)
{
    const auto blocked_error =
        std::make_exception_ptr(boost::system::system_error(zx::make_error_code(zx::EC_NETWORK_TIMEDOUT), "scan"));
    struct row_t {
        const char* name;
        std::size_t second_size;  // 0: the second check fails with block_unchecked
        ServerMessage::ServerMessageTag second_last;
    } rows[] = {
        {"small second answer", 5, ServerMessage::READY},
        {"second answer in pieces", 1u << 20, ServerMessage::READY},
        {"second check fails", 0, ServerMessage::ALARM},
    };
    unsigned serial = 4;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        started_.clear();
        send(check(serial, "m", one_rule));
        ASSERT_EQ(started_.size(), 1u);
        started_[0].record->data = std::string(4u << 20, 'z');
        started_[0].done(nullptr, ks::MimeScanReport());
        ks::test::run_ready(io_);
        ASSERT_EQ(session_->pending_results(), 1u);
        // The client reuses the serial before the last piece arrived.
        ClientMessage again = check(serial, "again", one_rule);
        again.set_block_unchecked(row.second_size == 0);
        send(again);
        ASSERT_EQ(started_.size(), 2u);
        if (row.second_size != 0) {
            started_[1].record->data = std::string(row.second_size, 'w');
            EXPECT_TRUE(started_[1].done(nullptr, ks::MimeScanReport()));
        } else {
            EXPECT_FALSE(started_[1].done(blocked_error, ks::MimeScanReport()));
        }
        // Two answers in turn: the first whole up to its READY, then the second.
        std::vector<std::string> data(1);
        std::vector<ServerMessage::ServerMessageTag> last;
        while (last.size() < 2) {
            auto answers = read_answers(1);
            ASSERT_EQ(answers.size(), 1u);
            const auto& a = answers[0];
            EXPECT_EQ(a.serial(), serial);
            data.back() += a.data();
            if (a.tag() == ServerMessage::READY_CHUNK)
                continue;
            last.push_back(a.tag());
            data.emplace_back();
        }
        EXPECT_EQ(last[0], ServerMessage::READY);
        EXPECT_EQ(data[0], std::string(4u << 20, 'z'));
        EXPECT_EQ(last[1], row.second_last);
        EXPECT_EQ(data[1], std::string(row.second_size, 'w'));
        expect_quiet();
        EXPECT_FALSE(finished_);
        EXPECT_EQ(session_->pending_results(), 0u);
        EXPECT_EQ(session_->held_bytes(), 0u);
        ++serial;
    }
}

// A CANCEL takes the held answer with the one being sent.
TEST_F(session_fixture, CancelDropsTheHeldAnswerToo)
{
    send(check(7, "m", one_rule));
    started_[0].record->data = std::string(8u << 20, 'z');
    started_[0].done(nullptr, ks::MimeScanReport());
    ks::test::run_ready(io_);
    send(check(7, "again", one_rule));
    ASSERT_EQ(started_.size(), 2u);
    started_[1].record->data = std::string(1u << 20, 'w');
    started_[1].done(nullptr, ks::MimeScanReport());
    EXPECT_EQ(session_->pending_results(), 2u);
    send(cancel(7));
    EXPECT_EQ(session_->pending_results(), 0u);
    EXPECT_EQ(session_->held_bytes(), 0u);
    send(check(8, "m", one_rule));
    ASSERT_EQ(started_.size(), 3u);
    started_[2].done(nullptr, ks::MimeScanReport());
    // Whatever pieces of 7 were queued before the CANCEL, then 8's READY.
    for (;;) {
        auto answers = read_answers(1);
        ASSERT_EQ(answers.size(), 1u);
        if (answers[0].serial() == 8) {
            EXPECT_EQ(answers[0].tag(), ServerMessage::READY);
            break;
        }
        EXPECT_EQ(answers[0].tag(), ServerMessage::READY_CHUNK);
    }
    expect_quiet();
}

TEST_F(session_fixture, AnswerAboveOneFrameIsAnAlarm)
{
    send(check(1, "m", one_rule));
    ks::MimeScanReport report;
    report.add_match()->mutable_body_regex()->add_item(std::string(limits::max_message_size, 'r'));
    EXPECT_TRUE(started_[0].done(nullptr, report));
    auto answers = read_answers(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].tag(), ServerMessage::ALARM);
    EXPECT_EQ(answers[0].error().code(), zx::EC_BAD_MESSAGE_SIZE);
    EXPECT_FALSE(finished_);
}

// Frames a peer may send that end the connection: nothing is answered and
// every check of the connection is dropped.
TEST_F(session_fixture, MalformedFramesEndTheConnection)
{
    auto without = [](std::function<void(ClientMessage&)> change) {
        ClientMessage m = check(1, "m");
        change(m);
        return m.SerializePartialAsString();
    };
    auto tag_value = [](int value) {
        // tag (field 1, varint) with a value outside the enum, serial 1.
        std::string bytes = {0x08, static_cast<char>(value), 0x10, 0x01};
        return frame(bytes);
    };
    char zero[4] = {0, 0, 0, 0};
    char above[4];
    ks::util::frame_reader_t::encode_length(above, limits::max_message_size + 1, false);
    struct row_t {
        const char* name;
        std::string bytes;
    };
    const std::vector<row_t> rows = {
        {"length 0", std::string(zero, 4)},
        {"length above 64 MiB", std::string(above, 4)},
        {"not a message", frame(std::string("\xff\xff\xff\xff", 4))},
        {"no tag", frame(without([](ClientMessage& m) { m.clear_tag(); }))},
        {"no serial", frame(without([](ClientMessage& m) { m.clear_serial(); }))},
        {"unknown tag", tag_value(7)},
        {"unknown field", frame(check(1, "m").SerializeAsString() + std::string("\xf8\x07\x01", 3))},
        {"rule without action", frame(without([](ClientMessage& m) { m.mutable_rule_set()->add_rule(); }))},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        restart({});
        // A running check that the failure must cancel.
        send(check(9, "m", one_rule));
        ASSERT_EQ(started_.size(), 1u);
        send(row.bytes);
        expect_closed();
        EXPECT_FALSE(started_[0].done(nullptr, ks::MimeScanReport()));
    }
}

TEST_F(session_fixture, DataHeldIsBounded)
{
    session_limits_t small;
    small.max_check_data = 1000;
    // The link's read buffer (4096 bytes for these small frames) counts too.
    small.max_session_data = 4096 + 2500;
    small.max_open_checks = 4;
    peer_ = local::socket(io_);
    start(small);

    // One check above its bound: ALARM, its later pieces and rule set are
    // dropped, and the serial may be used again.
    send(check(1, std::string(600, 'a')));
    send(check(1, std::string(600, 'b')));
    auto answers = read_answers(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].tag(), ServerMessage::ALARM);
    EXPECT_EQ(answers[0].error().code(), zx::EC_BAD_MESSAGE_SIZE);
    send(check(1, std::string(600, 'c'), one_rule));
    EXPECT_TRUE(started_.empty());
    expect_quiet();
    send(check(1, "fresh", one_rule));
    ASSERT_EQ(started_.size(), 1u);
    EXPECT_EQ(started_[0].message, "fresh");
    started_[0].done(nullptr, ks::MimeScanReport());
    ASSERT_EQ(read_answers(1).size(), 1u);
    EXPECT_EQ(session_->held_bytes(), 0u);

    // The connection as a whole: three checks of 900 bytes and the read
    // buffer pass the bound.
    send(check(2, std::string(900, 'x')));
    send(check(3, std::string(900, 'x')));
    EXPECT_EQ(session_->held_bytes(), 1800u);
    send(check(4, std::string(900, 'x')));
    expect_closed();
}

TEST_F(session_fixture, CollectedPiecesShareTheEntrancesTotal)
{
    // Pieces whole in one read: charged as they are collected; a piece of a
    // check already collecting that finds no room ends the check with the
    // temporary failure, and the connection carries on.
    leave_room(5000);
    send(check(1, std::string(3000, 'a')));
    EXPECT_EQ(pool_.held() - others_.bytes(), 3000u);
    send(check(1, std::string(3000, 'b')));
    auto answers = read_answers(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].serial(), 1u);
    EXPECT_EQ(answers[0].tag(), ServerMessage::ALARM);
    EXPECT_EQ(answers[0].error().code(), zx::EC_LIMIT_REACHED);
    EXPECT_EQ(session_->held_bytes(), 0u);
    // Its later pieces and rule set are dropped; the serial serves again.
    send(check(1, "late", one_rule));
    send(check(1, "again", one_rule));
    ASSERT_EQ(started_.size(), 1u);
    EXPECT_EQ(started_[0].message, "again");
    started_[0].done(nullptr, ks::MimeScanReport());
    ASSERT_EQ(read_answers(1).size(), 1u);

    // The first piece on a connection that holds nothing came whole in one
    // read and is taken even past the total; a second check then is not.
    leave_room(0);
    send(check(2, "first"));
    EXPECT_EQ(session_->held_bytes(), 5u);
    send(check(3, "second"));
    answers = read_answers(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].serial(), 3u);
    EXPECT_EQ(answers[0].error().code(), zx::EC_LIMIT_REACHED);
    send(cancel(2));
    EXPECT_EQ(session_->held_bytes(), 0u);
    expect_quiet();
}

TEST_F(session_fixture, EveryFieldACheckKeepsIsCharged)
{
    // The envelope is kept until the rule set as the message data is, and
    // can be as large as a frame: each field is charged, a replaced one
    // once, and one that finds no room ends its check.
    const std::string text(3000, 'x');
    struct row_t {
        const char* name;
        std::function<void(ClientMessage&)> fill;
    };
    const row_t rows[] = {
        {"socket", [&](ClientMessage& m) {
             m.mutable_socket()->set_address(text);
             m.mutable_socket()->set_port(25);
         }},
        {"helo", [&](ClientMessage& m) { m.set_helostring(text); }},
        {"envelope from", [&](ClientMessage& m) { m.set_envelope_from(text); }},
        {"envelope rcpt", [&](ClientMessage& m) {
             for (int i = 0; i < 3; ++i)
                 m.add_envelope_rcpt(text.substr(0, 1000));
         }},
        {"data", [&](ClientMessage& m) { m.set_data(text); }},
    };
    unsigned serial = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ClientMessage piece = check(++serial);
        row.fill(piece);

        leave_room(1u << 20);
        send(piece);
        const std::size_t once = session_->held_bytes();
        EXPECT_GE(once, 3000u);
        EXPECT_EQ(pool_.held() - others_.bytes(), once);
        if (row.name != std::string("data")) {
            send(piece);
            EXPECT_EQ(session_->held_bytes(), once);
        }
        send(cancel(serial));
        EXPECT_EQ(session_->held_bytes(), 0u);
        EXPECT_EQ(pool_.held(), others_.bytes());

        leave_room(5000);
        piece.set_serial(++serial);
        send(piece);
        send(piece);
        auto answers = read_answers(1);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].serial(), serial);
        EXPECT_EQ(answers[0].error().code(), zx::EC_LIMIT_REACHED);
        EXPECT_EQ(session_->held_bytes(), 0u);
        EXPECT_EQ(pool_.held(), others_.bytes());
        send(check(serial, "", one_rule));
        EXPECT_TRUE(started_.empty());
    }
    expect_quiet();
}

TEST_F(session_fixture, FramesOfACollectingConnectionNeverWaitForRoomItHolds)
{
    // A frame read in several reads takes its share while it is read; on a
    // connection collecting a check it does not wait behind the others for
    // room: the collecting check ends at once (it might be waiting for that
    // very frame) and the frame waits as a new check's would.
    leave_room(6000);
    send(check(1, std::string(3000, 'a')));
    ks::util::held_bytes_t::share_t waiting;
    ASSERT_FALSE(waiting.take(pool_, 4000, [] {}));  // another connection waits first
    send(check(1, std::string(2000, 'b')));
    EXPECT_EQ(session_->held_bytes(), 5000u);
    waiting.reset();

    send(check(1, std::string(8000, 'c')));
    auto answers = read_answers(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].serial(), 1u);
    EXPECT_EQ(answers[0].error().code(), zx::EC_LIMIT_REACHED);
    EXPECT_EQ(session_->held_bytes(), 0u);
    EXPECT_EQ(pool_.waiting(), 1u);
    // Room comes: the frame is read; its serial's pieces are dropped.
    others_.reset();
    ASSERT_TRUE(ks::test::run_until(io_, [&] { return pool_.waiting() == 0 && pool_.held() == 0; }));
    send(check(1, "x", one_rule));
    EXPECT_TRUE(started_.empty());
    send(check(2, std::string(8000, 'd'), one_rule));
    ASSERT_EQ(started_.size(), 1u);
    EXPECT_EQ(session_->held_bytes(), 8000u);
    started_[0].done(nullptr, ks::MimeScanReport());
    ASSERT_EQ(read_answers(1).size(), 1u);
}

TEST_F(session_fixture, ChecksStillCollectingHaveATimeLimit)
{
    session_limits_t quick;
    quick.check_time_limit = std::chrono::milliseconds(200);
    peer_ = local::socket(io_);
    start(quick);
    send(check(1, "collected"));
    send(check(2, "complete", one_rule));
    ASSERT_EQ(started_.size(), 1u);
    auto answers = read_answers(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].serial(), 1u);
    EXPECT_EQ(answers[0].error().code(), zx::EC_LIMIT_REACHED);
    // The running check is past the limit too, and goes on.
    EXPECT_EQ(session_->open_checks(), 1u);
    started_[0].done(nullptr, ks::MimeScanReport());
    answers = read_answers(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].tag(), ServerMessage::READY);
    EXPECT_EQ(session_->held_bytes(), 0u);
}

TEST_F(session_fixture, OpenChecksAreBounded)
{
    session_limits_t small;
    small.max_open_checks = 3;
    peer_ = local::socket(io_);
    start(small);
    for (unsigned serial = 1; serial <= 3; ++serial)
        send(check(serial, "m"));
    EXPECT_FALSE(finished_);
    send(check(4, "m"));
    expect_closed();
}

TEST_F(session_fixture, PeerGoneMidAnswer)
{
    send(check(1, "m", one_rule));
    started_[0].record->data = std::string(8u << 20, 'q');
    started_[0].done(nullptr, ks::MimeScanReport());
    ASSERT_EQ(read_answers(1).size(), 1u);
    peer_.close();
    ASSERT_TRUE(ks::test::run_until(io_, [&] { return finished_; }));
}

TEST_F(session_fixture, EveryEndGivesTheTotalBack)
{
    // However a connection ends, nothing of it stays in the total or in
    // its queue: a share taken for a frame, a frame waiting for room,
    // collected pieces, an answer going out in pieces.
    const std::string half_frame = frame(check(2, std::string(100000, 'h'))).substr(0, 50000);
    struct row_t {
        const char* name;
        std::function<void()> setup;
        std::function<void()> end;
    };
    const auto peer_gone = [&] {
        peer_.close();
        ASSERT_TRUE(ks::test::run_until(io_, [&] { return finished_; }));
    };
    const auto server_stop = [&] { session_.reset(); };
    // A frame waiting for room reads nothing, so it sees the close once
    // admitted.
    const auto peer_gone_then_room = [&] {
        peer_.close();
        others_.reset();
        ASSERT_TRUE(ks::test::run_until(io_, [&] { return finished_; }));
    };
    const auto collect_then_half_frame = [&] {
        send(check(1, "abc"));
        send(half_frame);
        EXPECT_GT(pool_.held() - others_.bytes(), session_->held_bytes());
    };
    const auto half_frame_waits = [&] {
        leave_room(1000);
        send(check(1, "abc"));
        send(half_frame);
        ASSERT_EQ(read_answers(1).size(), 1u);  // check 1 gives its room up
        EXPECT_EQ(pool_.waiting(), 1u);
    };
    const auto answer_in_pieces = [&] {
        send(check(1, "m", one_rule));
        ASSERT_EQ(started_.size(), 1u);
        started_[0].record->data = std::string(4 * limits::chunk_size, 'q');
        started_[0].done(nullptr, ks::MimeScanReport());
        EXPECT_GE(session_->held_bytes(), 4 * limits::chunk_size);
    };
    const row_t rows[] = {
        {"peer gone mid-frame while collecting", collect_then_half_frame, peer_gone},
        {"stopped mid-frame while collecting", collect_then_half_frame, server_stop},
        {"peer gone while a frame waits for room", half_frame_waits, peer_gone_then_room},
        {"stopped while a frame waits for room", half_frame_waits, server_stop},
        {"peer gone while an answer goes out in pieces", answer_in_pieces, peer_gone},
        {"stopped while an answer goes out in pieces", answer_in_pieces, server_stop},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        session_.reset();
        others_.reset();
        restart({});
        row.setup();
        row.end();
        ks::test::run_ready(io_);
        EXPECT_EQ(pool_.held(), others_.bytes());
        EXPECT_EQ(pool_.waiting(), 0u);
    }
}

// Fail the Nth read or write of a session that receives a check and sends a
// chunked answer: each ends the session once, cleanly.
TEST_F(session_fixture, FaultCount)
{
    for (int n = 1; n <= 8; ++n) {
        SCOPED_TRACE(n);
        restart({}, n);
        send(check(1, "m", one_rule));
        if (!started_.empty() && session_) {
            started_[0].record->data = std::string(1u << 20, 'f');
            started_[0].done(nullptr, ks::MimeScanReport());
        }
        read_answers(5);
        if (!finished_) {
            peer_.close();
            ASSERT_TRUE(ks::test::run_until(io_, [&] { return finished_; }));
        }
        EXPECT_FALSE(session_);
    }
}

}  // namespace
