// The message layer of a native check connection: reads ks::ClientMessage
// frames off the framed link, checks them and hands their fields to the
// session's handlers; builds the READY, READY_CHUNK and ALARM answers.
#pragma once

#include "foundation/ipc_link.hpp"

#include <boost/system/error_code.hpp>
#include <google/protobuf/repeated_field.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace google::protobuf {
class Message;
}
namespace zx {
class IPSocket;
class RuleSet;
}  // namespace zx
namespace ov {
class ScanOptions;
}
namespace ks {
class ClientMessage;
class MimeScanReport;
}  // namespace ks

namespace ks::legacy::client {

class ipc_t : public ks::util::ipc_link_t::delegate_t {
public:
    // Starts reading at once.
    // Frames not whole in their first read take their share of held_bytes
    // (none when null).
    explicit ipc_t(std::unique_ptr<ks::util::stream_socket_t> socket,
                   ks::util::held_bytes_t* held_bytes = &ks::util::held_bytes_t::entrances());
    ipc_t(const ipc_t&) = delete;
    ipc_t& operator=(const ipc_t&) = delete;
    // Closes the socket; no handler is called.
    virtual ~ipc_t();

    // Queues one frame. A message above limits::max_message_size throws
    // boost::system::system_error (EC_BAD_MESSAGE_SIZE, "async_send_message")
    // and queues nothing; on a closed link the message is dropped.
    void async_send_message(const google::protobuf::Message& message);

    void send_ready(unsigned serial, const std::string& data, const zx::RuleSet& rule_set,
                    const ks::MimeScanReport& report);
    void send_ready_chunk(unsigned serial, const char* data, std::size_t size);
    void send_alarm(unsigned serial, const std::exception_ptr& error);

    // Dispatches one payload as the link would; for the fuzz target and the
    // parser tests, which have no socket behind them.
    void dispatch(const char* data, std::size_t size) { on_message(data, size); }

    bool link_open() const noexcept { return link_ != nullptr; }
    // Answer bytes queued on the link and not yet written.
    std::size_t queued_bytes() const noexcept { return link_ ? link_->queued_bytes() : 0; }
    // Size of the link's read buffer, which grows with the frame under way.
    std::size_t read_buffer_bytes() const noexcept;
    // No frame partly read, no answer unsent.
    bool link_idle() const noexcept;
    // When the last frame arrived (the link's start before the first).
    std::chrono::steady_clock::time_point last_frame() const noexcept { return last_frame_; }

protected:
    // The link has failed, the peer has closed it or a message was refused
    // (then as end of file); the socket is closed already. Called once; the
    // session may destroy itself inside.
    virtual void on_ipc_error(const boost::system::error_code& error) = 0;
    virtual void on_ipc_socket(unsigned serial, const zx::IPSocket& socket) = 0;
    virtual void on_ipc_helo(unsigned serial, const std::string& helo) = 0;
    virtual void on_ipc_envelope_from(unsigned serial, const std::string& from) = 0;
    virtual void on_ipc_envelope_rcpt(unsigned serial, const google::protobuf::RepeatedPtrField<std::string>& rcpt) = 0;
    // The handler may take the bytes (swap them out): the message is parsed
    // for this call only, and a large message is not copied twice.
    virtual void on_ipc_data(unsigned serial, std::string& data) = 0;
    // Likewise the rule set: the handler may move it out.
    virtual void on_ipc_rule_set(unsigned serial, zx::RuleSet& rule_set, const ov::ScanOptions& options,
                                 bool block_unchecked, bool internal) = 0;
    virtual void on_ipc_cancel(unsigned serial) = 0;
    // Before the fields of a CHECK that carries any bytes: `bytes` is what
    // the session would keep of them (kept_bytes). False: the frame's fields
    // are dropped; its rule set still comes.
    virtual bool on_ipc_keep(unsigned serial, std::size_t bytes) = 0;

    // Inside on_ipc_keep: the share the frame took while it was read
    // moves into `into`.
    void keep_frame_share(ks::util::held_bytes_t::share_t& into) noexcept
    {
        if (link_)
            link_->hand_over_share(into);
    }
    // The socket's executor; null without a socket.
    const ks::util::stream_socket_t::executor_type* executor() const noexcept
    {
        return executor_ ? &*executor_ : nullptr;
    }

    // Closes the link without a handler call (the session's own shutdown).
    void close_link() noexcept { link_.reset(); }

private:
    void on_message(const char* data, std::size_t size) override;
    void on_error(std::exception_ptr error) override;
    void dispatch_message(ks::ClientMessage& message);
    void fail(const boost::system::error_code& error);

    std::optional<ks::util::stream_socket_t::executor_type> executor_;
    std::unique_ptr<ks::util::ipc_link_t> link_;  // null once failed or closed
    bool failed_ = false;                         // on_ipc_error has been called
    std::chrono::steady_clock::time_point last_frame_ = std::chrono::steady_clock::now();
};

// Bytes a collecting check keeps of a field: its text, and for each
// recipient the string and the pointer it costs as well.
std::size_t kept_bytes(const zx::IPSocket& socket);
std::size_t kept_bytes(const google::protobuf::RepeatedPtrField<std::string>& rcpt);

// The scan options of a request from fields 20 to 26 of its CHECK.
ov::ScanOptions scan_options_of(const ks::ClientMessage& message);

}  // namespace ks::legacy::client
