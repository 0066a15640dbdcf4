// Protobuf messages over a framed link (ipc_link_t, local_ipc_link_t and the
// anti-spam engine's link): one message is one frame, serialized once into a
// buffer of its exact size, and a received frame parses whole or not at all.
#pragma once

#include "foundation/protobuf_parse_error.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <utility>

namespace ks::util {

// The link of a message layer that is the link's delegate, made over args
// (the socket). Called in the layer's constructor with this, where a private
// delegate base is still reachable.
template <typename Link, typename... Args>
std::unique_ptr<Link> make_link(typename Link::delegate_t* delegate, Args&&... args)
{
    return std::make_unique<Link>(delegate, std::forward<Args>(args)...);
}

// Queues message on link as one frame; extra (a descriptor to ride with the
// frame) goes to the link's send as it is. A null link (failed, being
// replaced) drops the message. The link's std::length_error passes through.
template <typename Link, typename Message, typename... Extra>
void send_message(Link* link, const Message& message, Extra&&... extra)
{
    if (!link)
        return;
    const std::size_t size = message.ByteSizeLong();
    // Every byte is written by the serializer: no need to clear the buffer.
    auto data = std::make_unique_for_overwrite<char[]>(size);
    message.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(data.get()));
    link->send(std::move(data), size, std::forward<Extra>(extra)...);
}

template <typename Link, typename Message, typename... Extra>
void send_message(const std::unique_ptr<Link>& link, const Message& message, Extra&&... extra)
{
    send_message(link.get(), message, std::forward<Extra>(extra)...);
}

// Parses one received frame into message; a frame that does not parse (or
// lacks a required field) throws protobuf_parse_error_t "<type>: invalid
// message format".
template <typename Message>
void parse_message(Message& message, const char* data, std::size_t size)
{
    if (size > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        !message.ParseFromArray(data, static_cast<int>(size)))
        throw protobuf_parse_error_t(Message::descriptor()->full_name() + ": invalid message format");
}

// The liveness of a message layer, for the receive path: a delegate call may
// destroy the layer, and a copy of watch() taken before the call tells. Held
// as the layer's last member, it is cleared before the link goes.
class alive_flag_t {
public:
    alive_flag_t() = default;
    alive_flag_t(const alive_flag_t&) = delete;
    alive_flag_t& operator=(const alive_flag_t&) = delete;
    ~alive_flag_t() { *flag_ = false; }

    std::shared_ptr<const bool> watch() const { return flag_; }

private:
    std::shared_ptr<bool> flag_ = std::make_shared<bool>(true);
};

// The receive guard of a message layer: runs dispatch for one frame and hands
// what it throws to fail, which ends the link, unless the layer was destroyed
// on the way. Nothing escapes into the event loop.
template <typename Dispatch, typename Fail>
void guard_receive(const alive_flag_t& alive_flag, Dispatch&& dispatch, Fail&& fail)
{
    const auto alive = alive_flag.watch();
    try {
        dispatch();
    } catch (...) {
        if (*alive)
            fail(std::current_exception());
    }
}

}  // namespace ks::util
