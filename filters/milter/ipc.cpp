#include "filters/milter/ipc.hpp"

#include "filters/milter/packet.hpp"
#include "filters/milter/packet_writer.hpp"
#include "filters/milter/protocol.hpp"
#include "foundation/io_limits.hpp"
#include "foundation/log_escape.hpp"
#include "foundation/spare_pool.hpp"
#include "foundation/stream_socket.hpp"
#include "foundation/zx/log.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/endian/conversion.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <cstring>
#include <stdexcept>

namespace ks::milter {

using zx::util::log_level_t;

namespace {

using steady_t = std::chrono::steady_clock;

// Read buffers of this size are kept for the next connection instead of
// being freed: every connection needs one, and most need nothing larger.
// It holds a 4 KiB body chunk with the macros around it in one read.
constexpr std::size_t read_block = 16 * 1024;
constexpr std::size_t pooled_blocks = 256;
// A write buffer that grew beyond this (a replaced body) is freed once
// written rather than kept for the rest of the connection.
constexpr std::size_t kept_write_capacity = 256 * 1024;

using read_block_t = std::array<char, read_block>;
using block_pool_t = ks::util::spare_pool_t<read_block_t, pooled_blocks>;

std::uint32_t frame_length(const char* header) noexcept
{
    std::uint32_t n;
    std::memcpy(&n, header, sizeof n);
    return boost::endian::big_to_native(n);
}

}  // namespace

struct ipc_t::wire_t {
    enum class waiting_t { nothing, frame, idle };

    explicit wire_t(std::unique_ptr<ks::util::stream_socket_t> s)
        : pooled(block_pool_t::take()),
          buffer(pooled->data()),
          capacity(read_block),
          timer(s->get_executor()),
          socket(std::move(s))
    {}
    ~wire_t()
    {
        // The socket goes first: no operation touches the buffers after.
        socket.reset();
        block_pool_t::give(std::move(pooled));
    }
    wire_t(const wire_t&) = delete;
    wire_t& operator=(const wire_t&) = delete;

    // Received bytes: [begin, end) not yet handed out.
    // The read buffer: the pooled block, or once a frame outgrew it, grown.
    std::unique_ptr<read_block_t> pooled;
    std::unique_ptr<char[]> grown;
    char* buffer;
    std::size_t capacity;
    std::size_t begin = 0;
    std::size_t end = 0;
    bool had_frame = false;
    bool partial() const noexcept { return end > begin; }

    // Replies queued since the write under way started, and that write's
    // bytes with how many of them have gone.
    std::string queued;
    std::string writing;
    std::size_t written = 0;
    bool write_busy = false;
    // Over limits::max_queued_replies: no read under way until it drains.
    bool read_paused = false;
    std::size_t unsent() const noexcept { return queued.size() + writing.size() - written; }

    // One timer for the connection. The deadline moves without touching
    // the timer; it is re-armed only when the deadline comes earlier than
    // its expiry or when it fires before the deadline.
    waiting_t waiting = waiting_t::nothing;
    steady_t::time_point deadline;
    steady_t::time_point timer_expiry;
    bool timer_running = false;
    boost::asio::steady_timer timer;

    std::unique_ptr<ks::util::stream_socket_t> socket;
};

ipc_t::batch_t::batch_t(ipc_t& link) : link_(&link), gone_(link.gone_)
{
    ++link_->batches_;
}

ipc_t::batch_t::~batch_t()
{
    if (*gone_)
        return;
    if (--link_->batches_ == 0)
        link_->flush();
}

ipc_t::ipc_t(delegate_t& delegate, std::unique_ptr<ks::util::stream_socket_t> socket, std::string id)
    : wire_(std::make_unique<wire_t>(std::move(socket))),
      delegate_(&delegate),
      id_(std::move(id)),
      gone_(std::make_shared<bool>(false))
{
    read_next();
}

ipc_t::~ipc_t()
{
    *gone_ = true;
    invalidate_callbacks();
}

void ipc_t::read_next()
{
    wire_t& w = *wire_;
    if (w.unsent() > limits::max_queued_replies) {
        // Packets already read stay in the buffer until the MTA has read.
        w.read_paused = true;
        return;
    }
    for (;;) {
        const std::size_t have = w.end - w.begin;
        if (have < ks::util::limits::frame_header_size)
            break;
        const std::uint32_t size = frame_length(w.buffer + w.begin);
        // One unsigned comparison refuses 0 too.
        if (size - 1u >= limits::max_packet_size) {
            fail(std::make_exception_ptr(std::runtime_error("invalid message size received")));
            return;
        }
        if (have - ks::util::limits::frame_header_size < size)
            break;
        const char* payload = w.buffer + w.begin + ks::util::limits::frame_header_size;
        w.begin += ks::util::limits::frame_header_size + size;
        w.had_frame = true;
        w.waiting = wire_t::waiting_t::nothing;  // the next frame has a time limit of its own
        bool alive = false;
        auto check = wrap([&alive] { alive = true; });
        if (payload[0] == command::macro) {
            // Nothing answers a macro packet and the session posts nothing
            // for it: the command behind it is taken in the same turn.
            on_message(payload, size);
            check();
            if (!alive)
                return;
            continue;
        }
        // The next frame is taken in a later turn of the loop, after what
        // the command posts itself (the session's answer comes first); the
        // payload stays put meanwhile. A delegate that destroys the link
        // silences the posted step.
        auto executor = w.socket->get_executor();
        auto next = wrap([this] { read_next(); });
        on_message(payload, size);
        boost::asio::post(executor, std::move(next));
        return;
    }
    arm_read_timer();
    // Room for the next read; the frame under way stays whole in the buffer.
    const std::size_t have = w.end - w.begin;
    std::size_t need = ks::util::limits::frame_header_size;
    if (have >= ks::util::limits::frame_header_size)
        need += frame_length(w.buffer + w.begin);  // checked above
    if (have == 0)
        w.begin = w.end = 0;
    if (w.begin + need > w.capacity) {
        if (w.begin > 0) {
            std::memmove(w.buffer, w.buffer + w.begin, have);
            w.begin = 0;
            w.end = have;
        }
        if (have == w.capacity) {
            // Doubling up to the frame's size: a peer that only announces a
            // large frame makes the link reserve nothing.
            const std::size_t grown_size = std::min(need, 2 * w.capacity);
            std::unique_ptr<char[]> grown(new char[grown_size]);
            std::memcpy(grown.get(), w.buffer, have);
            block_pool_t::give(std::move(w.pooled));
            w.grown = std::move(grown);
            w.buffer = w.grown.get();
            w.capacity = grown_size;
        }
    }
    w.socket->async_read_some(ks::util::buffer_sequence_t<boost::asio::mutable_buffer>{boost::asio::mutable_buffer(
                                  w.buffer + w.end, w.capacity - w.end)},
                              wrap([this](const boost::system::error_code& ec, std::size_t n) {
                                  if (ec)
                                      fail(std::make_exception_ptr(boost::system::system_error(ec, "read failed")));
                                  else
                                      on_read(n);
                              }));
}

void ipc_t::on_read(std::size_t n)
{
    wire_->end += n;
    read_next();
}

// Armed when the link starts waiting for something new, not per read: a
// peer that sends a byte now and then does not renew the deadline.
void ipc_t::arm_read_timer()
{
    wire_t& w = *wire_;
    const bool in_frame = !w.had_frame || w.partial();
    const auto want = in_frame ? wire_t::waiting_t::frame : wire_t::waiting_t::idle;
    if (want == w.waiting)
        return;
    w.waiting = want;
    w.deadline = steady_t::now() + (in_frame ? std::chrono::duration_cast<steady_t::duration>(limits::packet_time_limit)
                                             : std::chrono::duration_cast<steady_t::duration>(limits::idle_time_limit));
    if (!w.timer_running || w.deadline < w.timer_expiry)
        start_timer();
}

void ipc_t::start_timer()
{
    wire_t& w = *wire_;
    w.timer_running = true;
    w.timer_expiry = w.deadline;
    // A wait replaced here ends as aborted and does nothing.
    w.timer.expires_at(w.deadline);
    w.timer.async_wait(wrap([this](const boost::system::error_code& ec) {
        if (!ec)
            on_timer();
    }));
}

void ipc_t::on_timer()
{
    wire_t& w = *wire_;
    w.timer_running = false;
    if (steady_t::now() < w.deadline) {
        start_timer();
        return;
    }
    fail(std::make_exception_ptr(boost::system::system_error(boost::asio::error::timed_out, "read failed")));
}

void ipc_t::flush()
{
    if (!wire_ || batches_ > 0)
        return;
    wire_t& w = *wire_;
    if (w.write_busy || w.queued.empty())
        return;
    w.writing.swap(w.queued);
    w.queued.clear();
    w.written = 0;
    w.write_busy = true;
    write_some();
}

void ipc_t::write_some()
{
    wire_t& w = *wire_;
    w.socket->async_write_some(ks::util::buffer_sequence_t<boost::asio::const_buffer>{boost::asio::const_buffer(
                                   w.writing.data() + w.written, w.writing.size() - w.written)},
                               wrap([this](const boost::system::error_code& ec, std::size_t n) {
                                   if (ec)
                                       fail(std::make_exception_ptr(boost::system::system_error(ec, "write failed")));
                                   else
                                       on_written(n);
                               }));
}

void ipc_t::on_written(std::size_t n)
{
    wire_t& w = *wire_;
    w.written += n;
    // What a short write left goes first, ahead of replies queued meanwhile.
    if (w.written < w.writing.size()) {
        write_some();
        return;
    }
    w.write_busy = false;
    if (w.writing.capacity() > kept_write_capacity)
        std::string().swap(w.writing);
    else
        w.writing.clear();
    w.written = 0;
    flush();
    if (wire_ && wire_->read_paused && wire_->unsent() <= limits::max_queued_replies) {
        wire_->read_paused = false;
        boost::asio::post(wire_->socket->get_executor(), wrap([this] { read_next(); }));
    }
}

bool ipc_t::packet_log_on()
{
    // Both tested before any text is built.
    return debug_ipc && zx::util::get_log_level() <= log_level_t::debug;
}

void ipc_t::log_packet(const std::string& text) const
{
    zx::util::log(log_level_t::debug, "Milter client " + id_ + ": " + text);
}

namespace {

// Calls the delegate operation of one decoded command.
struct dispatch_t {
    ipc_t::delegate_t* d;

    void operator()(packet::abort_t&) const { d->on_abort(); }
    void operator()(packet::body_t& b) const { d->on_body(b.data.data(), b.data.size()); }
    void operator()(packet::connect_t& c) const
    {
        d->on_connect(std::move(c.host), c.family, c.port, std::move(c.address));
    }
    void operator()(packet::macro_t& m) const { d->on_macro(m.code, std::move(m.macros)); }
    void operator()(packet::end_of_body_t& e) const { d->on_end_of_body(e.data.data(), e.data.size()); }
    void operator()(packet::helo_t& h) const { d->on_helo(std::move(h.name)); }
    void operator()(packet::header_t& h) const { d->on_header(std::move(h.name), std::move(h.value)); }
    void operator()(packet::mail_t& m) const { d->on_mail(std::move(m.sender), std::move(m.arguments)); }
    void operator()(packet::end_of_headers_t&) const { d->on_end_of_headers(); }
    void operator()(packet::optneg_t& o) const { d->on_optneg(o.version, o.actions, o.protocol); }
    void operator()(packet::quit_t&) const { d->on_quit(); }
    void operator()(packet::rcpt_t& r) const { d->on_rcpt(std::move(r.recipient), std::move(r.arguments)); }
    void operator()(packet::data_t&) const { d->on_data(); }
    void operator()(packet::unknown_t& u) const { d->on_unknown(std::move(u.command)); }
};

}  // namespace

void ipc_t::on_message(const char* data, std::size_t size)
{
    // Replies to this packet leave together once it has been handled.
    batch_t batch(*this);
    try {
        auto command = packet::decode(data, size);
        if (packet_log_on())
            log_packet(packet::log_text(command, trace_content));
        // The callback may destroy this object; nothing follows it.
        std::visit(dispatch_t{delegate_}, command);
    } catch (...) {
        fail(std::current_exception());
    }
}

void ipc_t::fail(std::exception_ptr error)
{
    wire_.reset();
    invalidate_callbacks();
    delegate_->on_link_error(error);
}

packet_writer_t& ipc_t::writer()
{
    // Sessions live on the event-loop thread: one writer serves them all.
    static thread_local packet_writer_t w;
    w.clear();
    return w;
}

void ipc_t::queue(packet_writer_t& w)
{
    // After a link error replies are built and dropped.
    if (wire_)
        w.append_frame_to(wire_->queued);
    // An array grown for a large packet is not kept for small ones.
    if (w.capacity() > kept_write_capacity)
        w.release();
    flush();
}

void ipc_t::send_bare(char reply, const char* name)
{
    packet_writer_t& w = writer();
    w.append_char(reply);
    queue(w);
    if (packet_log_on())
        log_packet(std::string("<-- ") + name);
}

void ipc_t::send_add_recipient(const std::string& recipient)
{
    packet_writer_t& w = writer();
    w.append_char(reply::add_recipient);
    w.append_cstring(recipient);
    queue(w);
    if (packet_log_on())
        log_packet("<-- SMFIR_ADDRCPT rcpt=" + ks::util::log_escape(recipient));
}

void ipc_t::send_delete_recipient(const std::string& recipient)
{
    packet_writer_t& w = writer();
    w.append_char(reply::delete_recipient);
    w.append_cstring(recipient);
    queue(w);
    if (packet_log_on())
        log_packet("<-- SMFIR_DELRCPT rcpt=" + ks::util::log_escape(recipient));
}

void ipc_t::send_accept()
{
    send_bare(reply::accept, "SMFIR_ACCEPT");
}
void ipc_t::send_continue()
{
    send_bare(reply::continue_, "SMFIR_CONTINUE");
}
void ipc_t::send_discard()
{
    send_bare(reply::discard, "SMFIR_DISCARD");
}
void ipc_t::send_reject()
{
    send_bare(reply::reject, "SMFIR_REJECT");
}
void ipc_t::send_tempfail()
{
    send_bare(reply::tempfail, "SMFIR_TEMPFAIL");
}

void ipc_t::send_replace_body(const std::string& body)
{
    // An empty body is one bare packet; a longer one goes in pieces that
    // the MTA appends to each other (Postfix refuses larger packets).
    batch_t batch(*this);
    std::size_t at = 0;
    do {
        const std::string_view piece =
            std::string_view(body).substr(at, std::min(limits::body_chunk, body.size() - at));
        packet_writer_t& w = writer();
        w.append_char(reply::replace_body);
        w.append_bytes(piece);
        queue(w);
        if (packet_log_on())
            log_packet("<-- SMFIR_REPLBODY body=" + packet::body_text(piece, trace_content));
        at += piece.size();
    } while (at < body.size());
}

void ipc_t::send_add_header(const std::string& name, const std::string& value)
{
    packet_writer_t& w = writer();
    w.append_char(reply::add_header);
    w.append_cstring(name);
    w.append_cstring(value);
    queue(w);
    if (packet_log_on())
        log_packet("<-- SMFIR_ADDHEADER " + ks::util::log_escape(name) + "=" + ks::util::log_escape(value));
}

void ipc_t::send_insert_header(std::uint32_t index, const std::string& name, const std::string& value)
{
    packet_writer_t& w = writer();
    w.append_char(reply::insert_header);
    w.append_u32(index);
    w.append_cstring(name);
    w.append_cstring(value);
    queue(w);
    if (packet_log_on())
        log_packet("<-- SMFIR_INSHEADER index=" + std::to_string(index) + " " + ks::util::log_escape(name) + "=" +
                   ks::util::log_escape(value));
}

void ipc_t::send_change_header(std::uint32_t index, const std::string& name, const std::string& value)
{
    packet_writer_t& w = writer();
    w.append_char(reply::change_header);
    w.append_u32(index);
    w.append_cstring(name);
    w.append_cstring(value);
    queue(w);
    if (packet_log_on())
        log_packet("<-- SMFIR_CHGHEADER index=" + std::to_string(index) + " " + ks::util::log_escape(name) + "=" +
                   ks::util::log_escape(value));
}

void ipc_t::send_replycode(const char* code, const std::string& text)
{
    packet_writer_t& w = writer();
    w.append_char(reply::replycode);
    w.append_bytes(std::string_view(code, 3));
    w.append_char(' ');
    w.append_cstring(text);
    queue(w);
    if (packet_log_on())
        log_packet("<-- SMFIR_REPLYCODE code=" + std::string(code, 3) + " text=" + ks::util::log_escape(text));
}

void ipc_t::send_optneg(std::uint32_t version, std::uint32_t actions, std::uint32_t protocol)
{
    packet_writer_t& w = writer();
    w.append_char(reply::optneg);
    w.append_u32(version);
    w.append_u32(actions);
    w.append_u32(protocol);
    queue(w);
    if (packet_log_on())
        log_packet("<-- SMFIC_OPTNEG version=" + std::to_string(version) + " actions=" + std::to_string(actions) +
                   " protocol=" + std::to_string(protocol));
}

}  // namespace ks::milter
