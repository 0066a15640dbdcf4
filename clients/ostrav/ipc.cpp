/*
 * Turns the job layer's calls into protobuf client messages and routes parsed server messages to a
 * delegate. Outgoing messages are built by the send methods and leave through send. Incoming
 * frames enter at on_message, and dispatch checks the fields their tag needs before it makes a
 * single delegate call. Anything thrown on the way ends in on_error, which closes the link before
 * the delegate hears of it.
 */
#include "clients/ostrav/ipc.hpp"

#include "foundation/zx/error.hpp"

#include "error.pb.h"
#include "ostrav_client_ipc.pb.h"

namespace ks::ostrav {

namespace {

// Called only from cases of dispatch that have matched m.tag(), so the lookup by number finds a
// descriptor. An unmatched tag is reported by number at the end of dispatch instead.
[[noreturn]] void missing(const ov::ServerMessage& m, const char* field)
{
    throw cf_exception_t(
        cf_make_error_code(zx::EC_PROTOCOL_VIOLATION),
        "message " + m.GetDescriptor()->full_name() + " tagged " +
            cf_enum_to_lex(ov::ServerMessage::ServerMessageTag_descriptor()->FindValueByNumber(m.tag())) +
            " does not have field " + field + " set");
}

}  // namespace

// Takes over the socket. The link calls back through this, so the object must stay at its address;
// delegate is kept as a plain pointer and must outlive it.
ipc_t::ipc_t(std::unique_ptr<ks::util::stream_socket_t> socket, delegate_t* delegate)
    : link_(ks::util::make_link<ks::util::ipc_link_t>(this, std::move(socket))), delegate_(delegate)
{}

ipc_t::~ipc_t() = default;

void ipc_t::send(const ov::ClientMessage& message)
{
    ks::util::send_message(link_, message);
}

// Goes out before any INIT: ostrav_t sends it as soon as it has made the ipc_t.
void ipc_t::send_hello(zx::Application origin, std::uint32_t pid, bool flow_control)
{
    ov::ClientMessage m;
    m.set_tag(ov::ClientMessage::HELLO);
    m.set_origin(origin);
    m.set_origin_pid(pid);
    m.set_flow_control(flow_control);
    send(m);
}

void ipc_t::send_init(std::uint32_t job_id)
{
    ov::ClientMessage m;
    m.set_tag(ov::ClientMessage::INIT);
    m.set_job_id(job_id);
    send(m);
}

// Neither splits data nor looks at the window; ostrav_t::send_pending does the accounting before
// it calls.
void ipc_t::send_data_chunk(std::uint32_t job_id, const std::string& data)
{
    ov::ClientMessage m;
    m.set_tag(ov::ClientMessage::DATA_CHUNK);
    m.set_job_id(job_id);
    m.set_data(data);
    send(m);
}

void ipc_t::send_scan_request(std::uint32_t job_id, const ov::ScanOptions& options)
{
    ov::ClientMessage m;
    m.set_tag(ov::ClientMessage::SCAN_REQUEST);
    m.set_job_id(job_id);
    *m.mutable_scan_options() = options;
    send(m);
}

void ipc_t::send_get_data_request(std::uint32_t job_id)
{
    ov::ClientMessage m;
    m.set_tag(ov::ClientMessage::GET_DATA_REQUEST);
    m.set_job_id(job_id);
    send(m);
}

void ipc_t::send_reset(std::uint32_t job_id)
{
    ov::ClientMessage m;
    m.set_tag(ov::ClientMessage::RESET);
    m.set_job_id(job_id);
    send(m);
}

void ipc_t::on_message(const char* data, std::size_t size)
{
    // A slot may have destroyed us on its way to the exception.
    ks::util::guard_receive(
        alive_, [&] { dispatch(data, size); }, [this](std::exception_ptr error) { on_error(std::move(error)); });
}

// Each case returns straight from its delegate call, because the delegate may have destroyed this
// by then. The message is a local, so the parts moved out of it do not depend on the object.
void ipc_t::dispatch(const char* data, std::size_t size)
{
    ov::ServerMessage m;
    ks::util::parse_message(m, data, size);
    switch (m.tag()) {
    case ov::ServerMessage::SCAN_RESPONSE:
        if (!m.has_job_id())
            missing(m, "job_id");
        if (!m.has_scan_report())
            missing(m, "scan_report");
        return delegate_->on_scan_response(m.job_id(), std::move(*m.mutable_scan_report()));
    case ov::ServerMessage::GET_DATA_RESPONSE:
        if (!m.has_job_id())
            missing(m, "job_id");
        if (!m.has_data_size())
            missing(m, "data_size");
        return delegate_->on_get_data_response(m.job_id(), m.data_size());
    case ov::ServerMessage::DATA_CHUNK:
        if (!m.has_job_id())
            missing(m, "job_id");
        if (!m.has_data())
            missing(m, "data");
        return delegate_->on_data_chunk(m.job_id(), std::move(*m.mutable_data()));
    case ov::ServerMessage::ALARM:
        if (!m.has_job_id())
            missing(m, "job_id");
        if (!m.has_error())
            missing(m, "error");
        return delegate_->on_alarm(m.job_id(), std::move(*m.mutable_error()));
    // Needs no job_id: the window belongs to the link and is shared by its jobs.
    case ov::ServerMessage::ADJUST_WINDOW:
        if (!m.has_window_change())
            missing(m, "window_change");
        return delegate_->on_adjust_window(m.window_change());
    }
    throw cf_exception_t(cf_make_error_code(zx::EC_PROTOCOL_VIOLATION),
                         m.GetDescriptor()->full_name() + ": unknown message tag: " + std::to_string(m.tag()));
}

void ipc_t::on_error(std::exception_ptr error)
{
    // Closed first, so the delegate is told about a link that is already gone.
    link_.reset();
    delegate_->on_error(std::move(error));  // may destroy this
}

}  // namespace ks::ostrav
