// How the milter session's replies reach the socket: the changes and the
// verdict of a message in one write, and the same bytes in the same order
// however little each write takes.
#include "filters/milter/client.hpp"

#include "fake_driver.hpp"
#include "milter_support.hpp"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

using namespace ks::test::milter;
using namespace ks::milter;

// The MTA's whole transcript is readable at once, then nothing more comes
// (the connection stays open); every write is recorded as one entry and
// takes at most write_cap bytes.
class transcript_socket_t final : public ks::util::stream_socket_t {
public:
    transcript_socket_t(boost::asio::io_context& loop, std::string input, std::size_t write_cap,
                        std::vector<std::string>& writes)
        : loop_(loop), input_(std::move(input)), write_cap_(write_cap), writes_(writes)
    {}
    void close() override {}
    executor_type get_executor() override { return loop_.get_executor(); }
    void async_read_some(ks::util::buffer_sequence_t<boost::asio::mutable_buffer> buffers,
                         io_completion_t completion) override
    {
        const auto& b = buffers.front();
        const std::size_t n = std::min(b.size(), input_.size() - at_);
        if (n == 0)
            return;
        std::memcpy(b.data(), input_.data() + at_, n);
        at_ += n;
        boost::asio::post(loop_, [completion, n] { completion({}, n); });
    }
    void async_write_some(ks::util::buffer_sequence_t<boost::asio::const_buffer> buffers,
                          io_completion_t completion) override
    {
        std::string taken;
        for (const auto& b : buffers)
            taken.append(static_cast<const char*>(b.data()), b.size());
        taken.resize(std::min(taken.size(), write_cap_));
        writes_.push_back(taken);
        boost::asio::post(loop_, [completion, n = taken.size()] { completion({}, n); });
    }

private:
    boost::asio::io_context& loop_;
    std::string input_;
    std::size_t at_ = 0;
    std::size_t write_cap_;
    std::vector<std::string>& writes_;
};

struct session_run_t : client_t::delegate_t {
    std::unique_ptr<client_t> client;
    void on_finished() override { ADD_FAILURE() << "the session ended"; }
};

// Runs one message with the given changes through a session; returns its
// writes once the session waits for more.
std::vector<std::string> run_message(const std::vector<modification_t>& modifications, std::size_t write_cap)
{
    boost::asio::io_context loop;
    fake_factory_t factory(loop);
    factory.script.modifications = modifications;
    std::string input;
    for (const auto& p : {optneg(6, 0x1F, 0), macro('C', {{"j", "mx"}}), connect4("h", 25, "192.0.2.1"), helo("h"),
                          macro('M', {{"i", "Q1"}}), mail("<a@x>"), rcpt("<b@x>"), std::string("T"),
                          header("Subject", "s"), std::string("N"), body("line\r\n"), eob()})
        input += frame(p);
    std::vector<std::string> writes;
    session_run_t run;
    run.client = std::make_unique<client_t>(run, std::make_unique<transcript_socket_t>(loop, input, write_cap, writes),
                                            factory, "id");
    while (loop.poll() > 0)
        loop.restart();
    run.client.reset();
    EXPECT_EQ(factory.live, 0);
    return writes;
}

std::string joined(const std::vector<std::string>& parts)
{
    std::string all;
    for (const auto& p : parts)
        all += p;
    return all;
}

TEST(MilterWire, ChangesAndVerdictOfAMessageLeaveInOneWrite)
{
    const std::string big(150000, 'b');
    const std::vector<modification_t> mods = {addheader_t{"X-A", "1"}, chgheader_t{1, "Subject", "t"}, replbody_t{big},
                                              addrcpt_t{"<n@x>"}};
    const auto writes = run_message(mods, std::string::npos);
    // In the driver's order.
    const std::string end_of_message = frame("h" + cstr("X-A") + cstr("1")) +
                                       frame("m" + u32(1) + cstr("Subject") + cstr("t")) +
                                       frame("b" + big.substr(0, 65535)) + frame("b" + big.substr(65535, 65535)) +
                                       frame("b" + big.substr(131070)) + frame("+" + cstr("<n@x>")) + frame("a");
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back(), end_of_message) << "the answer to the end of the message went out in pieces";
    // Every other command had its single reply in a write of its own.
    const std::string c = frame("c");
    const std::vector<std::string> before(writes.begin(), writes.end() - 1);
    ASSERT_EQ(before.size(), 9u);
    EXPECT_EQ(before.front(), frame("O" + u32(6) + u32(0x1F) + u32(0)));
    for (std::size_t i = 1; i < before.size(); ++i)
        EXPECT_EQ(before[i], c) << "write " << i;
}

TEST(MilterWire, ShortWritesKeepEveryByteInOrder)
{
    const std::vector<modification_t> mods = {addheader_t{"X-A", std::string(300, 'v')}, replbody_t{"new\r\n"}};
    const std::string whole = joined(run_message(mods, std::string::npos));
    for (const std::size_t cap : {1u, 3u, 7u, 64u}) {
        const auto writes = run_message(mods, cap);
        EXPECT_EQ(joined(writes), whole) << "writes of at most " << cap << " bytes";
        for (const auto& w : writes)
            EXPECT_LE(w.size(), cap);
    }
}

}  // namespace
