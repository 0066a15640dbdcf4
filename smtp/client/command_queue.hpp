// The outbound client's command queue: commands wait here until a
// negotiator takes them, one per round trip or, with pipelining, every
// command queued in one event-loop turn after begin_batch in one write. It
// owns the socket and turns it into a TLS stream for STARTTLS.
#pragma once

#include "smtp/client/negotiator.hpp"

#include "foundation/zx/callback_wrapper.hpp"

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace ks::smtp::client {

class cmd_queue_t : public negotiator_t::delegate_t, private zx::util::callback_wrapper_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        // A transport failure; the queue takes no further step.
        virtual void error(std::exception_ptr error) = 0;
    };

    enum class state_t { idle, batching, negotiating };

    cmd_queue_t(delegate_t& delegate, dumper_t& dumper, std::unique_ptr<ks::util::stream_socket_t> socket);
    cmd_queue_t(const cmd_queue_t&) = delete;
    cmd_queue_t& operator=(const cmd_queue_t&) = delete;
    ~cmd_queue_t() override;

    void set_pipelining(bool on) noexcept { pipelining_ = on; }
    bool pipelining() const noexcept { return pipelining_; }
    void push(std::unique_ptr<proto::cmd::basic_cmd_t> command, reply_callback_t callback);
    // With pipelining on and nothing running, holds back the commands pushed
    // during this turn and sends them together on the next.
    void begin_batch();
    // Client side of the TLS handshake over the current socket; only while
    // idle. The server's certificate must verify against the context's trust
    // store and, when server_name is not empty, match it (a host name, also
    // sent as SNI, or an IP address checked against the IP SANs). Success
    // posts done; failure reaches the delegate's error.
    void handshake(boost::asio::ssl::context& context, const std::string& server_name, std::function<void()> done);

    state_t state() const noexcept { return state_; }

    void on_negotiator_finished() override;
    void on_error(std::exception_ptr error) override;

private:
    void start_negotiation();
    void flush();

    delegate_t& delegate_;
    dumper_t& dumper_;
    std::unique_ptr<ks::util::stream_socket_t> socket_;
    bool pipelining_ = false;
    std::deque<negotiator_t::entry_t> entries_;
    state_t state_ = state_t::idle;
    std::optional<negotiator_t> negotiator_;
};

}  // namespace ks::smtp::client
