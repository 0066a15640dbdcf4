/*
 * Translates between calls and tagged protobuf messages on the quorad link. A get call sends its
 * request and parks the callback in the deque of that kind; a frame arrives through impl_t and
 * on_message into dispatch, which checks the fields and hands the answer to the oldest callback of
 * the same kind. Answers carry no request number, so kind and order alone pair them with
 * callbacks. A std::runtime_error on the way in closes the link and goes to the delegate.
 */
#include "daemon/quorad/tie.hpp"

#include "foundation/ipc_link.hpp"
#include "foundation/ipc_message.hpp"
#include "foundation/zx/error.hpp"
#include "foundation/zx/log.hpp"
#include "foundation/stream_socket.hpp"

#include "error.pb.h"
#include "quorad_kestrad_ipc.pb.h"

#include <boost/system/system_error.hpp>

namespace ks::quorad {

namespace {

using in_t = zx::Quorad2KestradMessage;
using out_t = zx::Kestrad2QuoradMessage;

// Ties a request tag to the tag of its answer. The row number is also the index into
// socket_requests_, so the rows must keep the order of the enumerators: selvad has the value 1, so
// get_socket sends the tag of row 1, and an answer matching row 1 takes its callback from
// socket_requests_[1].
struct sibling_tags_t {
    out_t::MessageTag request;
    in_t::MessageTag response;
};

// Indexed by sibling_t.
constexpr sibling_tags_t sibling_tags[sibling_count] = {
    {out_t::GET_OSTRAV_REQUEST, in_t::GET_OSTRAV_RESPONSE},
    {out_t::GET_SELVAD_REQUEST, in_t::GET_SELVAD_RESPONSE},
    {out_t::GET_ANTISPAM_REQUEST, in_t::GET_ANTISPAM_RESPONSE},
    {out_t::GET_CANTOD_KESTRAD_REQUEST, in_t::GET_CANTOD_KESTRAD_RESPONSE},
    {out_t::GET_LIRVEX_REQUEST, in_t::GET_LIRVEX_RESPONSE},
    {out_t::GET_MAIL_QUARANTINE_KESTRAD_REQUEST, in_t::GET_MAIL_QUARANTINE_KESTRAD_RESPONSE},
};

// A number the descriptor does not know comes out as decimal digits, so an error text can be built
// for it too.
std::string tag_name(in_t::MessageTag tag)
{
    const auto* value = in_t::MessageTag_descriptor()->FindValueByNumber(tag);
    return value ? value->name() : std::to_string(static_cast<int>(tag));
}

[[noreturn]] void missing(in_t::MessageTag tag, const char* what)
{
    throw cf_exception_t(cf_make_error_code(zx::EC_PROTOCOL_VIOLATION),
                         "message " + in_t::descriptor()->full_name() + " tagged " + tag_name(tag) + what);
}

// Reports a well-known answer that nobody is waiting for, such as a second reply to a single
// request. system_error derives from std::runtime_error, so on_message closes the link over it.
[[noreturn]] void unexpected(in_t::MessageTag tag)
{
    throw boost::system::system_error(cf_make_error_code(zx::EC_UNEXPECTED_MESSAGE), tag_name(tag));
}

}  // namespace

// Receives the link's events and forwards them to the private methods of the tie, which keeps the
// link's types out of the header. The link has its own pointer so that it can be dropped while
// this object stays.
class tie_t::impl_t : public ks::util::ipc_link_t::delegate_t {
public:
    impl_t(tie_t& tie, std::unique_ptr<ks::util::stream_socket_t> socket)
        : tie_(tie), link_(std::make_unique<ks::util::ipc_link_t>(this, std::move(socket)))
    {}

    void on_message(const char* data, std::size_t size) override { tie_.on_message(data, size); }
    void on_error(std::exception_ptr error) override { tie_.on_error(std::move(error)); }

    tie_t& tie_;
    std::unique_ptr<ks::util::ipc_link_t> link_;
};

tie_t::tie_t(boost::asio::io_context&, std::unique_ptr<ks::util::stream_socket_t> socket, delegate_t& delegate)
    : delegate_(&delegate)
{
    // Created in the body, when delegate_ and the request deques already exist, because incoming
    // frames and errors make use of them.
    impl_ = std::make_unique<impl_t>(*this, std::move(socket));
}

// Defined here because destroying impl_ needs the complete impl_t.
tie_t::~tie_t() = default;

void tie_t::send(const out_t& message)
{
    ks::util::send_message(impl_->link_, message);
}

void tie_t::get_config(config_callback_t callback)
{
    out_t message;
    message.set_tag(out_t::GET_CONFIG_REQUEST);
    send(message);
    // Queued only after send has returned: if send throws, no callback is left behind to take the
    // answer meant for a later request.
    config_requests_.push_back(std::move(callback));
}

void tie_t::get_socket(sibling_t sibling, socket_callback_t callback)
{
    const auto index = static_cast<std::size_t>(sibling);
    out_t message;
    message.set_tag(sibling_tags[index].request);
    send(message);
    socket_requests_[index].push_back(std::move(callback));
}

void tie_t::send_info(const zx::KestradAppInfo& info, unsigned int revision)
{
    out_t message;
    message.set_tag(out_t::MY_INFO_NOTIFICATION);
    *message.mutable_info() = info;
    message.set_config_revision(revision);
    send(message);
}

void tie_t::send_stat(const zx::KestradAppStat& stat)
{
    out_t message;
    message.set_tag(out_t::MY_STAT_NOTIFICATION);
    *message.mutable_stat() = stat;
    send(message);
}

void tie_t::send_incident(const zx::NetIncident& incident)
{
    out_t message;
    message.set_tag(out_t::MY_INCIDENTS_NOTIFICATION);
    *message.add_incident() = incident;
    send(message);
}

void tie_t::on_message(const char* data, std::size_t size)
{
    // Only std::runtime_error ends the link here; a bare zx::ErrorCode (the
    // suspension, or a configuration outcome thrown by the callback) travels
    // on out of the event loop to the application.
    try {
        dispatch(data, size);
    } catch (const std::runtime_error&) {
        on_error(std::current_exception());
    }
}

void tie_t::dispatch(const char* data, std::size_t size)
{
    in_t message;
    ks::util::parse_message(message, data, size);

    const auto tag = message.tag();
    switch (tag) {
    case in_t::GET_CONFIG_RESPONSE: {
        if (!message.has_config_revision())
            missing(tag, " does not have field config_revision set");
        if (!message.has_config())
            missing(tag, " does not have field config set");
        // Checked before the waiting callback is taken, so a suspended component never gets to
        // apply the configuration that came with the message.
        if (message.has_control() && message.control().suspended()) {
            if (zx::util::get_log_level() <= zx::util::log_level_t::notice)
                zx::util::log(zx::util::log_level_t::notice, "Component suspended, exiting...");
            throw zx::EC_APP_SUSPENDED;
        }
        if (config_requests_.empty())
            unexpected(tag);
        auto callback = std::move(config_requests_.front());
        // Removed before the call, so the deque is already in step if the callback throws or asks
        // for the configuration again.
        config_requests_.pop_front();
        callback(*message.mutable_config(), message.config_revision());
        return;
    }
    case in_t::APPINFO_NOTIFICATION:
        if (message.appinfo_size() == 0)
            missing(tag, " does not have any appinfo");
        appinfo_signal(message.appinfo());
        return;
    default:
        break;
    }

    for (std::size_t i = 0; i < sibling_count; ++i) {
        if (sibling_tags[i].response != tag)
            continue;
        auto& queue = socket_requests_[i];
        if (queue.empty())
            unexpected(tag);
        // An answer needs an error or a path. If it carries both, the callback gets both, with the
        // error built from the message.
        if (!message.has_error() && !message.has_socket_path())
            missing(tag, " does not have field socket_path set");
        auto callback = std::move(queue.front());
        queue.pop_front();
        callback(message.has_error() ? cf_make_proto_exception(message.error()) : std::exception_ptr(),
                 message.socket_path());
        return;
    }

    throw cf_exception_t(cf_make_error_code(zx::EC_PROTOCOL_VIOLATION),
                         in_t::descriptor()->full_name() +
                             ": unknown message tag: " + std::to_string(static_cast<int>(tag)));
}

void tie_t::on_error(std::exception_ptr error)
{
    // The link goes before the delegate is told, so the delegate acts on a tie that receives
    // nothing more.
    impl_->link_.reset();
    delegate_->on_error(std::move(error));
}

}  // namespace ks::quorad
