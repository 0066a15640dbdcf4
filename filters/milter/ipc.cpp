#include "filters/milter/ipc.hpp"

#include "filters/milter/packet.hpp"
#include "filters/milter/packet_writer.hpp"
#include "filters/milter/protocol.hpp"
#include "foundation/log.hpp"

#include <algorithm>

namespace ks::milter {

using zx::util::log_level_t;

ipc_t::ipc_t(delegate_t& delegate, std::unique_ptr<ks::util::stream_socket_t> socket, std::string id)
    : delegate_(&delegate), id_(std::move(id))
{
    ks::util::ipc_link_limits_t peer_limits;
    peer_limits.max_frame_size = limits::max_packet_size;
    peer_limits.frame_time_limit = limits::packet_time_limit;
    peer_limits.idle_time_limit = limits::idle_time_limit;
    link_ = std::make_unique<link_t>(static_cast<link_t::delegate_t*>(this), std::move(socket), peer_limits);
}

ipc_t::~ipc_t() = default;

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
    try {
        auto command = packet::decode(data, size);
        if (packet_log_on())
            log_packet(packet::log_text(command, trace_content));
        // The callback may destroy this object; nothing follows it.
        std::visit(dispatch_t{delegate_}, command);
    } catch (...) {
        on_error(std::current_exception());
    }
}

void ipc_t::on_error(std::exception_ptr error)
{
    link_.reset();
    delegate_->on_link_error(error);
}

void ipc_t::send(packet_writer_t& writer)
{
    auto [bytes, size] = writer.release();
    if (link_)
        link_->send(std::move(bytes), size);
}

void ipc_t::send_bare(char reply, const char* name)
{
    packet_writer_t w;
    w.append_char(reply);
    send(w);
    if (packet_log_on())
        log_packet(std::string("<-- ") + name);
}

void ipc_t::send_add_recipient(const std::string& recipient)
{
    packet_writer_t w;
    w.append_char(reply::add_recipient);
    w.append_cstring(recipient);
    send(w);
    if (packet_log_on())
        log_packet("<-- SMFIR_ADDRCPT rcpt=" + recipient);
}

void ipc_t::send_delete_recipient(const std::string& recipient)
{
    packet_writer_t w;
    w.append_char(reply::delete_recipient);
    w.append_cstring(recipient);
    send(w);
    if (packet_log_on())
        log_packet("<-- SMFIR_DELRCPT rcpt=" + recipient);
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
    std::size_t at = 0;
    do {
        const std::string_view piece =
            std::string_view(body).substr(at, std::min(limits::body_chunk, body.size() - at));
        packet_writer_t w;
        w.append_char(reply::replace_body);
        w.append_bytes(piece);
        send(w);
        if (packet_log_on())
            log_packet("<-- SMFIR_REPLBODY body=" + packet::body_text(piece, trace_content));
        at += piece.size();
    } while (at < body.size());
}

void ipc_t::send_add_header(const std::string& name, const std::string& value)
{
    packet_writer_t w;
    w.append_char(reply::add_header);
    w.append_cstring(name);
    w.append_cstring(value);
    send(w);
    if (packet_log_on())
        log_packet("<-- SMFIR_ADDHEADER " + name + "=" + value);
}

void ipc_t::send_insert_header(std::uint32_t index, const std::string& name, const std::string& value)
{
    packet_writer_t w;
    w.append_char(reply::insert_header);
    w.append_u32(index);
    w.append_cstring(name);
    w.append_cstring(value);
    send(w);
    if (packet_log_on())
        log_packet("<-- SMFIR_INSHEADER index=" + std::to_string(index) + " " + name + "=" + value);
}

void ipc_t::send_change_header(std::uint32_t index, const std::string& name, const std::string& value)
{
    packet_writer_t w;
    w.append_char(reply::change_header);
    w.append_u32(index);
    w.append_cstring(name);
    w.append_cstring(value);
    send(w);
    if (packet_log_on())
        log_packet("<-- SMFIR_CHGHEADER index=" + std::to_string(index) + " " + name + "=" + value);
}

void ipc_t::send_replycode(const char* code, const std::string& text)
{
    packet_writer_t w;
    w.append_char(reply::replycode);
    w.append_bytes(std::string_view(code, 3));
    w.append_char(' ');
    w.append_cstring(text);
    send(w);
    if (packet_log_on())
        log_packet("<-- SMFIR_REPLYCODE code=" + std::string(code, 3) + " text=" + text);
}

void ipc_t::send_optneg(std::uint32_t version, std::uint32_t actions, std::uint32_t protocol)
{
    packet_writer_t w;
    w.append_char(reply::optneg);
    w.append_u32(version);
    w.append_u32(actions);
    w.append_u32(protocol);
    send(w);
    if (packet_log_on())
        log_packet("<-- SMFIC_OPTNEG version=" + std::to_string(version) + " actions=" + std::to_string(actions) +
                   " protocol=" + std::to_string(protocol));
}

}  // namespace ks::milter
