/*
 * Turns method calls into protobuf requests on a local socket link, and frames received from it
 * into delegate calls. Each request is built on the stack and serialized before its method
 * returns, so callers' records need to live only for the call. Received frames pass three stages:
 * a lenient parse, a check for missing required fields, and a per-tag check of the fields that
 * answer needs. Any exception on the way, the delegate's own included, becomes on_link_error.
 * Serials are only carried here; matching answers to requests is left to the delegate.
 */
#include "mailq/ipc.hpp"

#include <optional>

#include "foundation/protobuf_parse_error.hpp"
#include "foundation/zx/error.hpp"
#include "mail_quarantine_kestrad_ipc.pb.h"

namespace ks::mailq {
namespace {

using in_t = mq::MailQuarantine2KestradMessage;
using out_t = mq::Kestrad2MailQuarantineMessage;

// A value the descriptor does not know gives its decimal number, so an error text can be built for
// any tag.
std::string tag_name(int tag)
{
    if (const auto* value = in_t::Tag_descriptor()->FindValueByNumber(tag))
        return value->name();
    return std::to_string(tag);
}

[[noreturn]] void protocol_violation(const std::string& text)
{
    throw cf_exception_t(cf_make_error_code(zx::EC_PROTOCOL_VIOLATION), text);
}

// Takes the presence as a flag rather than testing the message, because on_message moves the entry
// out before its presence is checked.
void require(bool present, const in_t& m, const char* field)
{
    if (!present)
        protocol_violation("message " + in_t::descriptor()->full_name() + " tagged " + tag_name(m.tag()) +
                           " does not have field " + field + " set");
}

std::vector<mq::QueueKey> keys_of(const in_t& m)
{
    return {m.queue_key_list().begin(), m.queue_key_list().end()};
}

// Lends a caller's sub-message to the request for as long as it is being
// serialized, instead of copying its every field and string.
template <typename Message, typename Part>
class lent_t {
public:
    // The setter makes the message owner of the part, which the caller still owns; the const_cast
    // holds only while the message is just read, as serializing does.
    lent_t(Message& message, const Part& part, void (Message::*set)(Part*), Part* (Message::*release)())
        : message_(message), release_(release)
    {
        (message_.*set)(const_cast<Part*>(&part));
    }
    // Takes the part back without deleting it. Without this the message's destructor would free an
    // object that belongs to the caller.
    ~lent_t() { (message_.*release_)(); }
    // A copy would end the loan when it is destroyed, while the first holder still relies on it.
    lent_t(const lent_t&) = delete;
    lent_t& operator=(const lent_t&) = delete;

private:
    Message& message_;
    Part* (Message::*release_)();
};

}  // namespace

// The delegate is not owned: it must outlive this object or be replaced through set_delegate.
ipc_t::ipc_t(boost::asio::local::stream_protocol::socket&& socket, delegate_t* delegate)
    : link_(std::move(socket), this), delegate_(delegate)
{}

ipc_t::~ipc_t() = default;

template <typename Message>
void ipc_t::send(const Message& message, fd_ptr_t fd)
{
    // Serialized once into a buffer of its exact size; the link frames it without copying.
    std::size_t size = message.ByteSizeLong();
    std::unique_ptr<char[]> buffer(new char[size]);
    // Relies on the sizes cached by ByteSizeLong above, so the message must not change between the
    // two calls.
    message.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(buffer.get()));
    // An invalid descriptor is treated as none, so the link is handed either a null pointer or a
    // valid descriptor.
    if (fd && !fd->valid())
        fd.reset();
    link_.send(std::move(buffer), size, std::move(fd));
}

void ipc_t::get_entry(std::uint32_t serial, std::uint64_t entry_id)
{
    out_t m;
    m.set_tag(out_t::GET_ENTRY_REQUEST);
    m.set_serial(serial);
    m.set_entry_id(entry_id);
    send(m, nullptr);
}

void ipc_t::put_entry(std::uint32_t serial, mq::Status status, const mq::Entry& entry, fd_ptr_t fd)
{
    out_t m;
    m.set_tag(out_t::PUT_ENTRY_REQUEST);
    m.set_serial(serial);
    m.set_status(status);
    // Declared after m, so it is destroyed first and the entry is released before m goes, also
    // when send throws.
    const lent_t<out_t, mq::Entry> lent(m, entry, &out_t::set_allocated_entry, &out_t::release_entry);
    send(m, std::move(fd));
}

void ipc_t::update_entry(std::uint32_t serial, std::uint64_t entry_id, const mq::EntryUpdate& update, fd_ptr_t fd)
{
    out_t m;
    m.set_tag(out_t::UPDATE_ENTRY_REQUEST);
    m.set_serial(serial);
    m.set_entry_id(entry_id);
    const lent_t<out_t, mq::EntryUpdate> lent(m, update, &out_t::set_allocated_entry_update,
                                              &out_t::release_entry_update);
    send(m, std::move(fd));
}

void ipc_t::remove_entry(std::uint32_t serial, std::uint64_t entry_id)
{
    out_t m;
    m.set_tag(out_t::REMOVE_ENTRY_REQUEST);
    m.set_serial(serial);
    m.set_entry_id(entry_id);
    send(m, nullptr);
}

void ipc_t::get_entry_ids(std::uint32_t serial, mq::Status status, boost::optional<std::uint64_t> entry_id,
                          boost::optional<std::uint64_t> limit, boost::optional<std::uint64_t> next_access_ts)
{
    out_t m;
    m.set_tag(out_t::GET_ENTRY_IDS_REQUEST);
    m.set_serial(serial);
    m.set_status(status);
    // An absent value leaves its field unset, which the receiver can tell from an explicit 0.
    if (entry_id)
        m.set_entry_id(*entry_id);
    if (limit)
        m.set_limit(*limit);
    if (next_access_ts)
        m.set_next_access_ts(*next_access_ts);
    send(m, nullptr);
}

// Carries no serial: notifications come back without one being required, and no answer is awaited.
void ipc_t::subscribe_to_queue_changes()
{
    out_t m;
    m.set_tag(out_t::SUBSCRIBE_TO_QUEUE_CHANGES);
    send(m, nullptr);
}

void ipc_t::on_message(const char* data, std::size_t size, boost::optional<zx::util::scoped_fd_t>& fd)
{
    // The delegate may destroy this object inside any call below: nothing of it is touched afterwards.
    delegate_t* delegate = delegate_;
    try {
        in_t m;
        // The partial parse accepts missing required fields and fails only on malformed bytes;
        // completeness is checked below, once the entry is out of the way.
        if (!m.ParsePartialFromArray(data, static_cast<int>(size)))
            throw ks::util::protobuf_parse_error_t(in_t::descriptor()->full_name() + ": invalid message format");
        // An entry's record that lacks a required field is a fault of that
        // entry, which the queue judges; anything else incomplete is the link's.
        // Only an answer to a get holds one: the others make no record.
        std::optional<mq::Entry> entry;
        // Remembered now, since clear_entry below makes has_entry() false.
        const bool has_entry = m.has_entry();
        if (m.tag() == in_t::GET_ENTRY_RESPONSE && has_entry) {
            // Swap leaves an empty entry still marked present in the message; if it stayed, its
            // missing required fields would fail the check below and end the link.
            entry.emplace().Swap(m.mutable_entry());
            m.clear_entry();
        }
        if (!m.IsInitialized())
            throw ks::util::protobuf_parse_error_t(in_t::descriptor()->full_name() + ": invalid message format");
        switch (m.tag()) {
        case in_t::GET_ENTRY_RESPONSE:
            require(m.has_serial(), m, "serial");
            require(has_entry, m, "entry");
            if (!fd || !fd->valid())
                protocol_violation("GET_ENTRY_RESPONSE does not have fd");
            delegate->on_get_entry_response(m.serial(), std::move(*entry), std::move(*fd));
            return;
        case in_t::PUT_ENTRY_RESPONSE:
            require(m.has_serial(), m, "serial");
            require(m.has_entry_id(), m, "entry_id");
            delegate->on_put_entry_response(m.serial(), m.entry_id());
            return;
        case in_t::UPDATE_ENTRY_RESPONSE:
            require(m.has_serial(), m, "serial");
            delegate->on_update_entry_response(m.serial());
            return;
        case in_t::REMOVE_ENTRY_RESPONSE:
            require(m.has_serial(), m, "serial");
            delegate->on_remove_entry_response(m.serial());
            return;
        case in_t::GET_ENTRY_IDS_RESPONSE:
            require(m.has_serial(), m, "serial");
            delegate->on_get_entry_ids_response(m.serial(), keys_of(m));
            return;
        case in_t::QUEUE_CHANGE_NOTIFICATION:
            // A notification answers no request, so its status is required instead of a serial.
            require(m.has_status(), m, "status");
            delegate->on_queue_change_notification(m.status(), keys_of(m));
            return;
        case in_t::STORE_STATE_NOTIFICATION:
            require(m.has_store_path(), m, "store_path");
            delegate->on_store_state_notification(m.store_path());
            return;
        case in_t::ALARM:
            // An alarm must name the request it refuses; one without a serial counts as a link
            // error.
            require(m.has_serial(), m, "serial");
            require(m.has_error(), m, "error");
            delegate->on_alarm(m.serial(), m.error());
            return;
        default:
            protocol_violation("unknown message tag: " + std::to_string(static_cast<int>(m.tag())));
        }
    } catch (...) {
        // Uses the local copy, as the delegate may already have destroyed this object before its
        // exception arrived here.
        delegate->on_link_error(std::current_exception());
    }
}

void ipc_t::on_error(std::exception_ptr error)
{
    delegate_->on_link_error(std::move(error));
}

}  // namespace ks::mailq
