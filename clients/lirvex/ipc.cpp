/*
 * Turns URL checks into tagged protobuf messages with a serial, and incoming frames into delegate
 * calls. Incoming data passes from on_message to dispatch, where a frame must parse, bear the
 * response tag and have both a serial and a result before the delegate sees it. A frame that fails
 * any of this ends in on_error, which costs the whole link and not just the one answer.
 */
#include "clients/lirvex/ipc.hpp"

#include "foundation/zx/error.hpp"

#include "error.pb.h"
#include "lirvex_client_ipc.pb.h"
#include "list.pb.h"

namespace ks::lirvex {

ipc_t::ipc_t(std::unique_ptr<ks::util::stream_socket_t> socket, delegate_t* delegate)
    : link_(ks::util::make_link<ks::util::ipc_link_t>(this, std::move(socket))), delegate_(delegate)
{}

ipc_t::~ipc_t() = default;

void ipc_t::send(const lx::ClientMessage& message)
{
    ks::util::send_message(link_, message);
}

void ipc_t::send_check_url_request(std::uint32_t serial, const std::string& raw_url)
{
    lx::ClientMessage m;
    m.set_tag(lx::ClientMessage::CHECK_URL_REQUEST);
    m.set_serial(serial);
    m.set_raw_url(raw_url);
    send(m);
}

// Sends the URL in parsed form: decoded_url is set where the other overload sets raw_url, under
// the same tag.
void ipc_t::send_check_url_request(std::uint32_t serial, const lx::DecodedUrl& url,
                                   const boost::optional<boost::asio::ip::address>& address)
{
    lx::ClientMessage m;
    m.set_tag(lx::ClientMessage::CHECK_URL_REQUEST);
    m.set_serial(serial);
    *m.mutable_decoded_url() = url;
    // Without a known address the addresses field stays unset rather than carrying an empty entry.
    if (address)
        m.mutable_addresses()->add_ip()->set_address(address->to_string());
    send(m);
}

void ipc_t::on_message(const char* data, std::size_t size)
{
    // Not thrown into the event loop: a sibling's bad frame costs its link, not the daemon.
    ks::util::guard_receive(
        alive_, [&] { dispatch(data, size); }, [this](std::exception_ptr error) { on_error(std::move(error)); });
}

void ipc_t::dispatch(const char* data, std::size_t size)
{
    lx::ServerMessage m;
    const std::string type = lx::ServerMessage::descriptor()->full_name();
    ks::util::parse_message(m, data, size);
    if (m.tag() != lx::ServerMessage::CHECK_URL_RESPONSE)
        throw cf_exception_t(cf_make_error_code(zx::EC_PROTOCOL_VIOLATION),
                             type + ": unknown message tag: " + std::to_string(m.tag()));
    const std::string tag =
        cf_enum_to_lex(lx::ServerMessage::ServerMessageTag_descriptor()->FindValueByNumber(m.tag()));
    // An unset serial would read as the field's default and could be matched to a request it does
    // not answer.
    if (!m.has_serial())
        throw cf_exception_t(cf_make_error_code(zx::EC_PROTOCOL_VIOLATION),
                             "message " + type + " tagged " + tag + " does not have field serial set");
    if (!m.has_url_result())
        throw cf_exception_t(cf_make_error_code(zx::EC_PROTOCOL_VIOLATION),
                             "message " + type + " tagged " + tag + " does not have field url_result set");
    delegate_->on_check_url_response(m.serial(), m.url_result());
}

void ipc_t::on_error(std::exception_ptr error)
{
    // The link is closed first, and the delegate is called last because it may destroy this
    // object.
    link_.reset();
    delegate_->on_error(std::move(error));
}

}  // namespace ks::lirvex
