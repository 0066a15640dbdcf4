/*
 * Translates between job calls and the protobuf messages on the engine's socket. Outgoing calls
 * build a ClientMessage with a tag and the job's serial, and a file's descriptor travels beside
 * its message. Incoming bytes are parsed and checked in dispatch, which hands the delegate either
 * a report or an error for one serial. A message that breaks the protocol ends in on_error, which
 * drops the link and reports to the delegate.
 */
#include "clients/antispam/ipc.hpp"

#include "foundation/zx/error.hpp"

#include "antispam_client_ipc.pb.h"
#include "error.pb.h"

namespace ks::antispam {

ipc_t::ipc_t(boost::asio::local::stream_protocol::socket&& socket, delegate_t* delegate)
    : link_(ks::util::make_link<local_ipc_link_t>(this, std::move(socket))), delegate_(delegate)
{}

ipc_t::~ipc_t() = default;

void ipc_t::send(const ase::ClientMessage& message, std::shared_ptr<const zx::util::scoped_fd_t> fd)
{
    if (fd)
        ks::util::send_message(link_, message, std::move(fd));
    else
        ks::util::send_message(link_, message);
}

void ipc_t::send_upload_chunk(std::uint32_t serial, const std::string& chunk)
{
    ase::ClientMessage m;
    m.set_tag(ase::ClientMessage::UPLOAD_CHUNK);
    m.set_serial(serial);
    m.set_chunk(chunk);
    send(m);
}

void ipc_t::send_upload_file(std::uint32_t serial, std::shared_ptr<const zx::util::scoped_fd_t> fd,
                             std::size_t file_start, std::size_t file_end)
{
    ase::ClientMessage m;
    m.set_tag(ase::ClientMessage::UPLOAD_FILE);
    m.set_serial(serial);
    // The body holds just the serial and the offsets, passed on unchanged; the file itself is
    // reached through the descriptor sent along.
    m.set_file_start(file_start);
    m.set_file_end(file_end);
    send(m, std::move(fd));
}

void ipc_t::send_get_spam_report_request(std::uint32_t serial, boost::optional<ase::ProtocolInfo> info,
                                         boost::optional<std::string> message)
{
    ase::ClientMessage m;
    m.set_tag(ase::ClientMessage::GET_SPAM_REPORT_REQUEST);
    m.set_serial(serial);
    // A value that was not given leaves its field unset, so the receiver can tell it from an empty
    // one.
    if (info)
        *m.mutable_protocol_info() = std::move(*info);
    if (message)
        m.set_message(std::move(*message));
    send(m);
}

void ipc_t::on_message(const char* data, std::size_t size)
{
    // A delegate call made from dispatch can lead to the destruction of this object, so the guard
    // is handed alive_ as well as the two handlers.
    ks::util::guard_receive(
        alive_, [&] { dispatch(data, size); }, [this](std::exception_ptr error) { on_error(std::move(error)); });
}

void ipc_t::dispatch(const char* data, std::size_t size)
{
    ase::ServerMessage m;
    const std::string type = ase::ServerMessage::descriptor()->full_name();
    ks::util::parse_message(m, data, size);
    // Checked before the lookup by number below, which would find no descriptor for an unknown
    // tag.
    if (m.tag() != ase::ServerMessage::GET_SPAM_REPORT_RESPONSE)
        throw cf_exception_t(cf_make_error_code(zx::EC_PROTOCOL_VIOLATION),
                             type + ": unknown message tag: " + std::to_string(m.tag()));
    const std::string tag = cf_enum_to_lex(ase::ServerMessage::MessageTag_descriptor()->FindValueByNumber(m.tag()));
    // Without a serial the answer cannot be matched to a job, so it counts as a failure of the
    // link.
    if (!m.has_serial())
        throw cf_exception_t(cf_make_error_code(zx::EC_PROTOCOL_VIOLATION),
                             "message " + type + " tagged " + tag + " does not have field serial set");
    // If both fields are set, the report wins and the error is ignored.
    if (m.has_spam_report())
        return delegate_->on_spam_report(m.serial(), std::move(*m.mutable_spam_report()));
    // An error sent by the engine belongs to one job and keeps the link, while the exceptions
    // thrown here fail all pending jobs.
    if (m.has_error())
        return delegate_->on_spam_error(m.serial(), std::move(*m.mutable_error()));
    throw cf_exception_t(cf_make_error_code(zx::EC_PROTOCOL_VIOLATION),
                         "message " + type + " tagged " + tag + " has neither spam_report nor error fields set");
}

void ipc_t::on_error(std::exception_ptr error)
{
    // The link goes first and the delegate call stays last, since antispam_t answers it by
    // resetting its pointer to this object; no member may be used after it.
    link_.reset();
    delegate_->on_error(std::move(error));  // may destroy this
}

}  // namespace ks::antispam
