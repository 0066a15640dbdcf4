#include "clients/cantod/ipc.hpp"

#include "foundation/ipc_message.hpp"
#include "foundation/zx/error.hpp"

#include "cantod_kestrad_ipc.pb.h"
#include "error.pb.h"

#include <stdexcept>

namespace ks::cantod {

ipc_t::ipc_t(std::unique_ptr<ks::util::stream_socket_t> socket, delegate_t* delegate)
    : link_(ks::util::make_link<ks::util::ipc_link_t>(this, std::move(socket))), delegate_(delegate)
{}

ipc_t::~ipc_t() = default;

void ipc_t::send_event(const ca::MailEvent& event)
{
    if (!link_)
        return;  // ended; the delegate is being told
    ca::Kestrad2CantoDMessage message;
    message.set_tag(ca::Kestrad2CantoDMessage::EVENT_NOTIFICATION);
    *message.mutable_event() = event;
    // The peer parses strictly: an event without its required fields would
    // only make it drop the link, and every event after it.
    if (!message.IsInitialized())
        throw std::invalid_argument("event lacks " + message.InitializationErrorString());
    ks::util::send_message(link_, message);
}

void ipc_t::on_message(const char*, std::size_t)
{
    on_error(std::make_exception_ptr(
        cf_exception_t(cf_make_error_code(zx::EC_UNEXPECTED_MESSAGE), "Unknown message from CantoD")));
}

void ipc_t::on_error(std::exception_ptr error)
{
    link_.reset();
    delegate_->on_error(std::move(error));  // may destroy this
}

}  // namespace ks::cantod
