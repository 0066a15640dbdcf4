// The milter wire layer: packet reader and writer, command decoding with its
// refusals, reply bytes, the packet log, and the framed stream cut at every
// point.
#include "filters/milter/ipc.hpp"
#include "filters/milter/packet.hpp"
#include "filters/milter/packet_reader.hpp"
#include "filters/milter/packet_writer.hpp"
#include "filters/milter/protocol.hpp"
#include "foundation/asio_stream_socket_wrapper.hpp"
#include "foundation/zx/error.hpp"

#include "error.pb.h"
#include "milter_support.hpp"

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace {

using namespace ks::test::milter;
using ks::milter::ipc_t;
using ks::milter::packet_reader_t;
using ks::milter::packet_writer_t;

// Returns the text of the exception f throws, or the fixed words "no error" when f returns
// normally, so a call that should have been refused shows up as a plain text mismatch. An
// exception not derived from std::exception passes through to the caller.
std::string error_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

TEST(MilterPacketReader, ReadsAndRefusesWithoutMoving)
{
    // Thirteen bytes: seven for the 1, 2 and 4 byte numbers, three for ab with its zero, three
    // left over. Numbers are big-endian, so 02 03 reads as 0x0203. The tail xyz is one byte too
    // short for a u32 and holds no zero, so it serves both refusals below.
    const std::string bytes = std::string("\x01\x02\x03\x04\x05\x06\x07", 7) + cstr("ab") + "xyz";
    packet_reader_t in(bytes.data(), bytes.size());
    EXPECT_EQ(in.read_u8(), 1);
    EXPECT_EQ(in.read_u16(), 0x0203);
    EXPECT_EQ(in.read_u32(), 0x04050607u);
    EXPECT_EQ(in.read_cstring(), "ab");
    // Looking at the rest does not consume it: the same three bytes are still counted by
    // remaining() below.
    EXPECT_EQ(in.rest(), "xyz");
    EXPECT_EQ(error_of([&] { in.read_u32(); }), "Unexpected end of packet");
    EXPECT_EQ(error_of([&] { in.read_cstring(); }), "No zero terminator found in C style string");
    EXPECT_EQ(in.remaining(), 3u) << "a refused read moved the cursor";
    in.skip(1);
    EXPECT_EQ(in.read_bytes(2), "yz");
    EXPECT_TRUE(in.empty());
    // On an empty packet a string read reports the missing terminator, while a number read reports
    // the end of the packet. The decode table below depends on the difference: a bare H gives the
    // first text, a bare D the second.
    EXPECT_EQ(error_of([&] { in.read_cstring(); }), "No zero terminator found in C style string");
    EXPECT_EQ(error_of([&] { in.read_u8(); }), "Unexpected end of packet");
}

TEST(MilterPacketWriter, GrowsByDoublingAndReleases)
{
    // Nothing is allocated until the first append, which takes 64 bytes. The next hundred bring
    // the size to 101, past 64, so the capacity doubles once to 128; the final 108 bytes still fit
    // in that.
    packet_writer_t w;
    EXPECT_EQ(w.capacity(), 0u);
    w.append_char('a');
    EXPECT_EQ(w.capacity(), 64u);
    w.append_bytes(std::string(100, 'x'));
    EXPECT_EQ(w.capacity(), 128u);
    w.append_u32(0x01020304);
    w.append_cstring("hi");
    EXPECT_EQ(w.size(), 1u + 100 + 4 + 3);
    // Release hands the buffer and its length to the caller and leaves the writer as if newly
    // made: size and capacity zero, data null.
    auto [bytes, n] = w.release();
    // The explicit length 7 keeps the closing zero, which a plain literal conversion would drop.
    // The escape \x04 ends before the h because h is not a hex digit.
    EXPECT_EQ(std::string(bytes.get(), n), "a" + std::string(100, 'x') + std::string("\x01\x02\x03\x04hi\0", 7));
    EXPECT_EQ(w.size(), 0u);
    EXPECT_EQ(w.capacity(), 0u);
    EXPECT_EQ(w.data(), nullptr);
}

// Each packet decodes to its log line (trace on, so body bytes show) or is
// refused with the reader's or the table's text.
TEST(MilterPacket, DecodesEveryCommandAndRefusesBrokenOnes)
{
    struct row_t {
        const char* name;
        // The packet without its length prefix: the command letter comes first, then the payload.
        std::string packet;
        std::string want;
    };
    // Pairs of rows mark the borders. Bytes after a command without payload are ignored (Axyz), as
    // are those after the three optneg numbers, but a string cut before its zero is refused. Port
    // 0 is a real port and prints as 0, while family U has none; family L carries a port on the
    // wire (7 here) that is dropped. A macro name given twice keeps both values in order. Optneg
    // masks print in decimal, so 0x1FF shows as 511. A sender without arguments leaves a trailing
    // space in the line.
    const row_t rows[] = {
        {"abort", "A", "--> SMFIC_ABORT"},
        {"abort with extra bytes", "Axyz", "--> SMFIC_ABORT"},
        {"body", body("line\r\n"), "--> SMFIC_BODY body=line\r\n"},
        {"empty body", "B", "--> SMFIC_BODY body="},
        {"connect inet", connect4("mx.example", 25, "192.0.2.1"),
         "--> SMFIC_CONNECT hostname=mx.example family=4 address=192.0.2.1 port=25"},
        {"connect port 0 is present", connect4("h", 0, "192.0.2.1"),
         "--> SMFIC_CONNECT hostname=h family=4 address=192.0.2.1 port=0"},
        {"connect unknown family", "C" + cstr("h") + "U",
         "--> SMFIC_CONNECT hostname=h family=U address=<none> port=<none>"},
        {"connect local drops port", "C" + cstr("h") + "L" + u16(7) + cstr("/run/s"),
         "--> SMFIC_CONNECT hostname=h family=L address=/run/s port=<none>"},
        {"connect inet6", "C" + cstr("h") + "6" + u16(587) + cstr("2001:db8::1"),
         "--> SMFIC_CONNECT hostname=h family=6 address=2001:db8::1 port=587"},
        {"connect without port", "C" + cstr("h") + "4", "error: Unexpected end of packet"},
        {"connect without family", "C" + cstr("h"), "error: Unexpected end of packet"},
        {"macro", macro('C', {{"j", "mx"}, {"{daemon_name}", "smtpd"}, {"j", "again"}}),
         "--> SMFIC_MACRO j=mx {daemon_name}=smtpd j=again"},
        {"macro without pairs", "DC", "--> SMFIC_MACRO "},
        {"macro without code", "D", "error: Unexpected end of packet"},
        {"macro name without value", "DC" + cstr("j"), "error: No zero terminator found in C style string"},
        {"end of body with bytes", eob("end"), "--> SMFIC_BODYEOB body=end"},
        {"end of body empty", eob(), "--> SMFIC_BODYEOB"},
        {"helo", helo("name"), "--> SMFIC_HELO helo=name"},
        {"helo empty string", helo(""), "--> SMFIC_HELO helo="},
        {"helo without NUL", "Hname", "error: No zero terminator found in C style string"},
        {"helo without string", "H", "error: No zero terminator found in C style string"},
        {"header", header("Subject", "hi there"), "--> SMFIC_HEADER Subject=hi there"},
        {"header without value", "L" + cstr("Subject"), "error: No zero terminator found in C style string"},
        {"mail without arguments", mail("<a@b>"), "--> SMFIC_MAIL sender=<a@b> "},
        {"mail with arguments", mail("<a@b>", {"SIZE=10", "BODY=8BITMIME"}),
         "--> SMFIC_MAIL sender=<a@b> SIZE=10 BODY=8BITMIME"},
        {"eoh", "N", "--> SMFIC_EOH"},
        {"optneg", optneg(6, 0x1FF, 0x1FFFFF), "--> SMFIC_OPTNEG version=6 actions=511 protocol=2097151"},
        {"optneg with extra bytes", optneg(2, 1, 0) + "zz", "--> SMFIC_OPTNEG version=2 actions=1 protocol=0"},
        {"optneg short", "O" + u32(6) + u32(1), "error: Unexpected end of packet"},
        {"quit", "Q", "--> SMFIC_QUIT"},
        {"rcpt", "R" + cstr("<c@d>") + cstr("NOTIFY=NEVER"), "--> SMFIC_RCPT recipient=<c@d> NOTIFY=NEVER"},
        {"rcpt argument without NUL", "R" + cstr("<c@d>") + "X", "error: No zero terminator found in C style string"},
        {"data", "Tjunk", "--> SMFIC_DATA"},
        {"unknown smtp command", "U" + cstr("FOO bar"), "--> SMFIC_UNKNOWN command=FOO bar"},
        {"unknown smtp command bare", "U", "--> SMFIC_UNKNOWN command="},
        {"quit new connection", "K", "error: Unknown milter command with code 'K'"},
        {"reply letter", "c", "error: Unknown milter command with code 'c'"},
        {"byte F", "F", "error: Unknown milter command with code 'F'"},
        {"byte S", "S", "error: Unknown milter command with code 'S'"},
        {"byte outside letters", "z", "error: Unknown milter command with code 'z'"},
    };
    for (const auto& row : rows) {
        // Decoding and formatting share one try, so a refusal becomes text and both outcomes
        // compare alike. A packet wrongly accepted then prints its log line in the failure
        // message.
        std::string got;
        try {
            got = ks::milter::packet::log_text(ks::milter::packet::decode(row.packet.data(), row.packet.size()), true);
        } catch (const std::exception& e) {
            got = std::string("error: ") + e.what();
        }
        EXPECT_EQ(got, row.want) << row.name;
    }
}

TEST(MilterPacket, UnknownCommandCarriesItsCode)
{
    try {
        // The table above checks only the text of the refusal; this checks its type and code,
        // which a caller can act on. An exception of another type is not caught here and fails the
        // test.
        ks::milter::packet::decode("P", 1);
        FAIL() << "decoded";
    } catch (const cf_proto_exception_t& e) {
        EXPECT_EQ(e.code, zx::EC_UNEXPECTED_MESSAGE);
    }
}

TEST(MilterPacket, BodyLogShowsCountUnlessTraced)
{
    // The count covers the line break too: 3 + 2 + 3 = 8. An empty body still gets a count of 0
    // rather than an empty field.
    const std::string p = body("abc\r\ndef");
    const auto command = ks::milter::packet::decode(p.data(), p.size());
    EXPECT_EQ(ks::milter::packet::log_text(command, false), "--> SMFIC_BODY body=<8 bytes>");
    const auto empty = ks::milter::packet::decode("B", 1);
    EXPECT_EQ(ks::milter::packet::log_text(empty, false), "--> SMFIC_BODY body=<0 bytes>");
}

// A socket that hands a fixed byte stream to reads, cutting it at one
// point, and swallows writes into `written`.
class scripted_socket_t final : public ks::util::stream_socket_t {
public:
    // The output string is held by reference and must outlive the socket. A cut of 0 or of the
    // full input size means no cut at all, since both leave one single stretch to read.
    scripted_socket_t(boost::asio::io_context& loop, std::string input, std::size_t cut, std::string& written)
        : loop_(loop), input_(std::move(input)), cut_(cut), written_(written)
    {}
    void close() override {}
    executor_type get_executor() override { return loop_.get_executor(); }
    void async_read_some(ks::util::buffer_sequence_t<boost::asio::mutable_buffer> buffers,
                         io_completion_t completion) override
    {
        // An empty stream never ends, so that writes can be watched alone.
        if (input_.empty())
            return;
        const auto& b = buffers.front();
        // A read before the cut stops at the cut, and later ones may run to the end. With 10 bytes
        // and a cut of 4, large buffers get 4 bytes, then 6, then end of file. A smaller buffer
        // only adds more reads; none crosses the cut.
        std::size_t end = at_ < cut_ ? cut_ : input_.size();
        std::size_t n = std::min(b.size(), end - at_);
        boost::system::error_code ec;
        if (n == 0)
            ec = boost::asio::error::eof;
        else
            std::memcpy(b.data(), input_.data() + at_, n);
        at_ += n;
        // Completions are posted, not called here, so the caller's function returns before its
        // handler runs, as with a real asynchronous socket. The bytes are already copied by then.
        boost::asio::post(loop_, [completion, ec, n] { completion(ec, n); });
    }
    void async_write_some(ks::util::buffer_sequence_t<boost::asio::const_buffer> buffers,
                          io_completion_t completion) override
    {
        // Takes the whole buffer sequence in one go, so short writes do not occur with this
        // socket. The bytes are copied before the completion is posted.
        std::size_t n = 0;
        for (const auto& b : buffers) {
            written_.append(static_cast<const char*>(b.data()), b.size());
            n += b.size();
        }
        boost::asio::post(loop_, [completion, n] { completion({}, n); });
    }

private:
    boost::asio::io_context& loop_;
    std::string input_;
    std::size_t cut_;
    std::size_t at_ = 0;
    std::string& written_;
};

// Records every callback of the wire layer as one line.
struct recorder_t : ipc_t::delegate_t {
    std::vector<std::string> events;
    // Points to the owner's pointer rather than to the link, because the recorder must exist
    // before the link is built. It has to be set before the first quit or link error arrives, as
    // both reset through it.
    std::unique_ptr<ipc_t>* link = nullptr;
    // Set by a link error alone; a quit also destroys the link but leaves this false.
    bool ended = false;

    void on_abort() override { events.push_back("abort"); }
    void on_body(const char* d, std::size_t n) override { events.push_back("body " + std::string(d, n)); }
    void on_connect(std::string host, char family, std::optional<std::uint16_t> port, std::string address) override
    {
        events.push_back("connect " + host + " " + family + " " + (port ? std::to_string(*port) : "-") + " " + address);
    }
    void on_macro(char code, std::vector<std::pair<std::string, std::string>> m) override
    {
        std::string e = std::string("macro ") + code;
        for (auto& [k, v] : m)
            e += " " + k + "=" + v;
        events.push_back(e);
    }
    void on_end_of_body(const char* d, std::size_t n) override { events.push_back("eob " + std::string(d, n)); }
    void on_helo(std::string name) override { events.push_back("helo " + name); }
    void on_header(std::string n, std::string v) override { events.push_back("header " + n + ": " + v); }
    void on_mail(std::string s, std::vector<std::string> a) override
    {
        // Only the number of arguments is recorded, and on_rcpt below drops them altogether.
        // Changes in argument text are caught by the decode table, not by these events.
        events.push_back("mail " + s + " " + std::to_string(a.size()));
    }
    void on_end_of_headers() override { events.push_back("eoh"); }
    void on_optneg(std::uint32_t v, std::uint32_t a, std::uint32_t p) override
    {
        events.push_back("optneg " + std::to_string(v) + " " + std::to_string(a) + " " + std::to_string(p));
    }
    void on_rcpt(std::string r, std::vector<std::string> a) override { events.push_back("rcpt " + r); }
    // The link is destroyed while it is still inside this call, so the wire layer must not touch
    // its own members once the callback returns. The same holds for on_link_error.
    void on_quit() override
    {
        events.push_back("quit");
        link->reset();  // as the session does
    }
    void on_data() override { events.push_back("data"); }
    void on_unknown(std::string c) override { events.push_back("unknown " + c); }
    void on_link_error(std::exception_ptr e) override
    {
        // The exception pointer is taken by value, so the error stays alive even when the link
        // that raised it is gone.
        events.push_back("error " + cf_exception_ptr_text(e));
        ended = true;
        link->reset();
    }
};

struct run_t {
    std::vector<std::string> events;
    std::string written;
};

// Feeds the stream to a wire layer, cut at one point, until it ends.
run_t feed(const std::string& stream, std::size_t cut, const std::function<void(ipc_t&)>& send = {})
{
    // Locals are destroyed in reverse order: a link still open at the return goes first, while the
    // recorder, the output string and the loop it uses still exist. Keep link declared last.
    boost::asio::io_context loop;
    run_t out;
    recorder_t recorder;
    std::unique_ptr<ipc_t> link;
    recorder.link = &link;
    link = std::make_unique<ipc_t>(recorder, std::make_unique<scripted_socket_t>(loop, stream, cut, out.written), "id");
    // Replies are sent before the loop runs, thus before any command can be delivered. The log
    // test further down relies on this order.
    if (send)
        send(*link);
    // Every completion of the scripted socket is posted: run until none is
    // ready. run() would also wait for the link's read time limit.
    while (loop.poll() > 0)
        loop.restart();
    out.events = recorder.events;
    return out;
}

TEST(MilterIpc, SameEventsAtEverySplitPoint)
{
    // Fourteen frames, each giving one event, with Q last because it destroys the link. The
    // 5000-byte body makes most cuts fall inside a payload; the others hit length prefixes,
    // command letters and frame borders.
    const std::string stream = frame(optneg(6, 0x1FF, 0)) + frame(macro('C', {{"j", "mx"}})) +
                               frame(connect4("host", 25, "192.0.2.7")) + frame(helo("client")) +
                               frame(mail("<a@b>", {"SIZE=5"})) + frame(rcpt("<c@d>")) + frame("T") +
                               frame(header("Subject", "x")) + frame("N") + frame(body(std::string(5000, 'b'))) +
                               frame(eob("tail")) + frame("A") + frame("U" + cstr("XYZZY")) + frame("Q");
    const auto whole = feed(stream, stream.size());
    ASSERT_EQ(whole.events.size(), 14u);
    EXPECT_EQ(whole.events.front(), "optneg 6 511 0");
    EXPECT_EQ(whole.events[2], "connect host 4 25 192.0.2.7");
    EXPECT_EQ(whole.events.back(), "quit");
    // ASSERT stops at the first cut that differs, as one fault could otherwise repeat for
    // thousands of cuts.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        const auto got = feed(stream, cut);
        ASSERT_EQ(got.events, whole.events) << "cut at " << cut;
    }
}

TEST(MilterIpc, BrokenFramesAndPacketsEndTheLink)
{
    struct row_t {
        const char* name;
        std::string stream;
        std::vector<std::string> want;
    };
    // A bad length is refused from the prefix alone; 67108865 is 64 MiB plus one. After the
    // refused K the second helo must leave no event, which shows that nothing is delivered once
    // the link has failed. The last stream promises 10 bytes but brings 3, so the end of file
    // arrives in mid-frame.
    const row_t rows[] = {
        {"zero length", frame("Q").substr(0, 0) + u32(0) + "Q", {"error invalid message size received"}},
        {"length above the limit", u32(67108865) + "Q", {"error invalid message size received"}},
        {"unknown command, then nothing more",
         frame(helo("a")) + frame("K") + frame(helo("b")),
         {"helo a", "error Unknown milter command with code 'K'"}},
        {"packet too short", frame("O" + u32(6)), {"error Unexpected end of packet"}},
        {"stream ends inside a frame",
         frame(helo("a")) + u32(10) + "Hab",
         {"helo a", "error read failed: End of file [asio.misc:2]"}},
    };
    for (const auto& row : rows) {
        auto got = feed(row.stream, row.stream.size());
        // The text of the end-of-file error varies with Boost's wording;
        // only its start is fixed.
        for (auto& e : got.events)
            if (e.rfind("error read failed", 0) == 0)
                e = "error read failed: End of file [asio.misc:2]";
        EXPECT_EQ(got.events, row.want) << row.name;
    }
}

TEST(MilterIpc, ReplyBytesOnTheWire)
{
    struct row_t {
        const char* name;
        std::function<void(ipc_t&)> send;
        std::string want;
    };
    const std::string big(150000, 'x');
    // The accept row is spelled out byte by byte, so the framing is checked once without the frame
    // helper; its literal is split because \x01a would read as one escape. The replycode length is
    // 1 + 3 + 1 + 14 + 1 = 20: letter, code, space, text, zero. A body of 150000 bytes leaves as
    // 65535, 65535 and 18930, and an empty one still sends a single frame.
    const row_t rows[] = {
        {"accept", [](ipc_t& l) { l.send_accept(); },
         std::string("\0\0\0\x01"
                     "a",
                     5)},
        {"optneg", [](ipc_t& l) { l.send_optneg(6, 31, 0); }, frame("O" + u32(6) + u32(31) + u32(0))},
        {"replycode", [](ipc_t& l) { l.send_replycode("550", "14 characters."); },
         u32(20) + "y550 14 characters." + std::string(1, '\0')},
        {"empty replaced body", [](ipc_t& l) { l.send_replace_body(""); }, frame("b")},
        {"replaced body in pieces", [&](ipc_t& l) { l.send_replace_body(big); },
         frame("b" + big.substr(0, 65535)) + frame("b" + big.substr(65535, 65535)) + frame("b" + big.substr(131070))},
        {"headers",
         [](ipc_t& l) {
             l.send_add_header("X-A", "1");
             l.send_insert_header(2, "X-B", "2");
             // An empty value is still sent as a string, so its zero must be on the wire.
             l.send_change_header(1, "Subject", "");
         },
         frame("h" + cstr("X-A") + cstr("1")) + frame("i" + u32(2) + cstr("X-B") + cstr("2")) +
             frame("m" + u32(1) + cstr("Subject") + cstr(""))},
        {"recipients and bare replies",
         [](ipc_t& l) {
             l.send_add_recipient("<n@x>");
             l.send_delete_recipient("o@x");
             l.send_continue();
             l.send_discard();
             l.send_reject();
             l.send_tempfail();
         },
         frame("+" + cstr("<n@x>")) + frame("-" + cstr("o@x")) + frame("c") + frame("d") + frame("r") + frame("t")},
    };
    for (const auto& row : rows) {
        // With an empty stream the socket leaves the read pending instead of reporting end of
        // file, so the link stays open and the sent replies are the only traffic.
        const auto got = feed("", 0, row.send);
        EXPECT_EQ(got.written, row.want) << row.name;
    }
}

// An MTA that sends commands and never reads the replies: the link stops
// taking packets once its replies wait above the bound, and goes on once
// the MTA has read them.
TEST(MilterIpc, MtaThatNeverReadsMakesTheLinkWaitNotGrow)
{
    using local_t = boost::asio::local::stream_protocol;
    // Answers a command of a few bytes with some 60 kB, so the replies pile up long before the
    // commands run out.
    struct answering_t : recorder_t {
        void on_helo(std::string name) override
        {
            recorder_t::on_helo(std::move(name));
            (*link)->send_add_header("X-Big", std::string(60000, 'v'));
        }
    };
    const std::size_t packets = 400;
    // Length prefix, letter, "X-Big" with its zero, and 60000 bytes with theirs: 60012 bytes. The
    // 400 replies come to about 24 MB.
    const std::size_t reply = 4 + 1 + 6 + 60001;
    boost::asio::io_context loop;
    local_t::socket mta(loop);
    local_t::socket ours(loop);
    boost::asio::local::connect_pair(ours, mta);
    local_t::socket::send_buffer_size kernel;
    ours.get_option(kernel);
    answering_t answering;
    std::unique_ptr<ipc_t> link;
    answering.link = &link;
    link = std::make_unique<ipc_t>(answering, std::make_unique<ks::util::local_stream_socket_t>(std::move(ours)), "id");
    std::string all;
    // These frames take at most 10 bytes each, under 4 kB together, so the blocking write below
    // can finish although nobody is reading yet.
    for (std::size_t i = 0; i < packets; ++i)
        all += frame(helo("h" + std::to_string(i)));
    boost::asio::write(mta, boost::asio::buffer(all));
    // Nothing reads: once the socket's buffer is full the loop runs dry.
    while (loop.poll() != 0) {
    }
    // The number of commands handled before the link stopped. The lower bound shows that it did
    // not stop before its queue was full, the upper one that it did stop; the two extra packets
    // allow for rounding down and for the reply that crosses the bound.
    const std::size_t taken = answering.events.size();
    EXPECT_GE(taken, ks::milter::limits::max_queued_replies / reply);
    // The kernel holds up to its send buffer (counted with overhead) besides.
    EXPECT_LE(taken,
              (ks::milter::limits::max_queued_replies + 2 * static_cast<std::size_t>(kernel.value())) / reply + 2);
    // Atomic because the reader thread adds to it while the loop's condition looks at it from this
    // thread.
    std::atomic<std::size_t> read{0};
    // The MTA side reads with blocking calls, so it needs its own thread while this one keeps
    // running the loop.
    std::thread reader([&] {
        std::vector<char> buffer(1 << 16);
        boost::system::error_code ec;
        while (read < packets * reply && !ec)
            read += mta.read_some(boost::asio::buffer(buffer), ec);
    });
    // Both conditions are needed: the last command may be handled while its reply is still on the
    // way.
    EXPECT_TRUE(ks::test::run_until(
        loop, [&] { return answering.events.size() == packets && read == packets * reply; }, std::chrono::seconds(60)));
    if (read < packets * reply)
        mta.shutdown(local_t::socket::shutdown_both);  // or the reader waits for ever
    // A thread must be joined before it is destroyed, or the program terminates. After the join
    // the count is final.
    reader.join();
    EXPECT_EQ(read, packets * reply);
    EXPECT_EQ(answering.events.back(), "helo h" + std::to_string(packets - 1));
    EXPECT_FALSE(answering.ended);
}

TEST(MilterIpc, PacketLogFollowsSwitchesAndThreshold)
{
    const std::string stream = frame(helo("n")) + frame(body("raw\nbytes"));
    struct row_t {
        const char* name;
        bool debug, trace;
        int level;
        std::vector<std::string> want;
    };
    // Lines appear only with the debug switch on and the threshold at 0; the content switch merely
    // changes how a body is shown. The reply comes first because feed sends it before any command
    // is read. The 9 bytes are raw, a line break and bytes.
    const row_t rows[] = {
        {"off", false, false, 0, {}},
        {"on",
         true,
         false,
         0,
         {"0 Milter client id: <-- SMFIR_CONTINUE", "0 Milter client id: --> SMFIC_HELO helo=n",
          "0 Milter client id: --> SMFIC_BODY body=<9 bytes>"}},
        {"content traced",
         true,
         true,
         0,
         {"0 Milter client id: <-- SMFIR_CONTINUE", "0 Milter client id: --> SMFIC_HELO helo=n",
          "0 Milter client id: --> SMFIC_BODY body=raw\nbytes"}},
        {"threshold above debug", true, true, 1, {}},
        {"content switch alone", false, true, 0, {}},
    };
    for (const auto& row : rows) {
        // A fresh capture for each row, so lines of one row cannot count for the next.
        log_capture_t log;
        zx::util::set_log_level(row.level);
        ipc_t::debug_ipc = row.debug;
        ipc_t::trace_content = row.trace;
        feed(stream, stream.size(), [](ipc_t& l) { l.send_continue(); });
        // The switches are static and shared by every link in the process, so they are turned off
        // again before other tests run.
        ipc_t::debug_ipc = ipc_t::trace_content = false;
        // Only packet lines are compared. The stream ends without a quit, so the link also meets
        // an end of file, and anything logged about that must not matter here.
        std::vector<std::string> got;
        for (const auto& l : log.lines)
            if (l.find("-->") != std::string::npos || l.find("<--") != std::string::npos)
                got.push_back(l);
        EXPECT_EQ(got, row.want) << row.name;
    }
}

}  // namespace
