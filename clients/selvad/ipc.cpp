/*
 * Carries look-up and check requests out and their answers in, paired by the serial the caller
 * chose. Requests are built as protobuf messages and leave through send. Frames enter at
 * on_message, and dispatch checks them and calls one delegate method for a result or an error. A
 * failure closes the link and reaches the delegate through on_error.
 */
#include "clients/selvad/ipc.hpp"

#include "foundation/zx/error.hpp"

#include "error.pb.h"
#include "selvad_client_ipc.pb.h"

namespace ks::selvad {

// Takes over the socket; delegate is a plain pointer and must outlive this object.
ipc_t::ipc_t(std::unique_ptr<ks::util::stream_socket_t> socket, delegate_t* delegate)
    : link_(ks::util::make_link<ks::util::ipc_link_t>(this, std::move(socket))), delegate_(delegate)
{}

ipc_t::~ipc_t() = default;

void ipc_t::send(const sv::ClientMessage& message)
{
    ks::util::send_message(link_, message);
}

// An absent user or domain leaves its field unset, which the receiver can tell from an empty
// string.
void ipc_t::send_lookup_request(std::uint32_t serial, sv::LookupType type, const std::string& tag,
                                const boost::optional<std::string>& user, const boost::optional<std::string>& domain)
{
    sv::ClientMessage m;
    m.set_tag(sv::ClientMessage::LOOKUP_REQUEST);
    m.set_serial(serial);
    m.set_lookup_type(type);
    m.set_lookup_tag(tag);
    if (user)
        m.set_user(*user);
    if (domain)
        m.set_domain(*domain);
    send(m);
}

void ipc_t::send_check_request(std::uint32_t serial, sv::LookupType type, const std::string& tag,
                               const std::string& check, const boost::optional<std::string>& user,
                               const boost::optional<std::string>& domain)
{
    sv::ClientMessage m;
    m.set_tag(sv::ClientMessage::CHECK_REQUEST);
    m.set_serial(serial);
    m.set_lookup_type(type);
    m.set_lookup_tag(tag);
    m.set_check(check);
    if (user)
        m.set_user(*user);
    if (domain)
        m.set_domain(*domain);
    send(m);
}

void ipc_t::on_message(const char* data, std::size_t size)
{
    ks::util::guard_receive(
        alive_, [&] { dispatch(data, size); }, [this](std::exception_ptr error) { on_error(std::move(error)); });
}

// Each delegate call is the last thing done, so nothing here touches the object after it.
void ipc_t::dispatch(const char* data, std::size_t size)
{
    sv::ServerMessage m;
    const std::string type = sv::ServerMessage::descriptor()->full_name();
    ks::util::parse_message(m, data, size);
    // Null for a tag the enum does not know. Only violation uses it, and that is called only in
    // cases whose tag has matched.
    const auto* value = sv::ServerMessage::ServerMessageTag_descriptor()->FindValueByNumber(m.tag());
    auto violation = [&](const std::string& what) {
        return cf_exception_t(cf_make_error_code(zx::EC_PROTOCOL_VIOLATION),
                              "message " + type + " tagged " + cf_enum_to_lex(value) + what);
    };
    switch (m.tag()) {
    case sv::ServerMessage::LOOKUP_RESPONSE: {
        if (!m.has_serial())
            throw violation(" does not have field serial set");
        // An error wins over any data sent with it.
        if (m.has_error())
            return delegate_->on_lookup_error(m.serial(), m.error());
        // No data and no error is a valid answer and gives an empty vector; a check response, in
        // contrast, must carry a result or an error.
        std::vector<std::string> values(m.data().begin(), m.data().end());
        return delegate_->on_lookup_response(m.serial(), std::move(values));
    }
    case sv::ServerMessage::CHECK_RESPONSE:
        if (!m.has_serial())
            throw violation(" does not have field serial set");
        if (!m.has_result() && !m.has_error())
            throw violation(" has neither result nor error fields set");
        // Tested before the result, so a response with both counts as failed.
        if (m.has_error())
            return delegate_->on_check_error(m.serial(), m.error());
        return delegate_->on_check_response(m.serial(), m.result());
    }
    throw cf_exception_t(cf_make_error_code(zx::EC_PROTOCOL_VIOLATION),
                         type + ": unknown message tag: " + std::to_string(m.tag()));
}

void ipc_t::on_error(std::exception_ptr error)
{
    // Closed before the delegate is told, since the delegate may destroy this object inside the
    // call.
    link_.reset();
    delegate_->on_error(std::move(error));
}

}  // namespace ks::selvad
