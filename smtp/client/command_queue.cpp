/*
 * Queues SMTP commands and runs them through one negotiator at a time over a socket it owns. A
 * push while idle starts at once; a push while batching or negotiating only joins entries_, which
 * flush or on_negotiator_finished hands over later. state_ decides between these paths, so it has
 * to change together with the negotiator's life. The handshake swaps the socket for a TLS one and
 * therefore runs only when no negotiator refers to it.
 */
#include "smtp/client/command_queue.hpp"

#include "foundation/make_error.hpp"
#include "foundation/ssl_stream_wrapper.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>

#include <openssl/ssl.h>

#include <stdexcept>
#include <utility>

namespace ks::smtp::client {

cmd_queue_t::cmd_queue_t(delegate_t& delegate, dumper_t& dumper, std::unique_ptr<ks::util::stream_socket_t> socket)
    : delegate_(delegate), dumper_(dumper), socket_(std::move(socket))
{}

// The negotiator refers to the socket: it goes first.
cmd_queue_t::~cmd_queue_t()
{
    negotiator_.reset();
}

void cmd_queue_t::push(std::unique_ptr<proto::cmd::basic_cmd_t> command, reply_callback_t callback)
{
    entries_.push_back({std::move(command), std::move(callback)});
    // An exception from the start reaches the caller of push. The starts in flush and
    // on_negotiator_finished run from the event loop and send theirs to the delegate.
    if (state_ == state_t::idle)
        start_negotiation();
}

void cmd_queue_t::begin_batch()
{
    // Nothing is lost when a negotiation is running: what is queued meanwhile goes to the next
    // negotiator as one group if pipelining is on.
    if (!pipelining_ || state_ != state_t::idle)
        return;
    state_ = state_t::batching;
    boost::asio::post(socket_->get_executor(), wrap([this] { flush(); }));
}

void cmd_queue_t::flush()
{
    if (state_ != state_t::batching)
        return;
    // A negotiator needs at least one entry. Without the return to idle, later pushes would queue
    // and never start.
    if (entries_.empty()) {
        state_ = state_t::idle;
        return;
    }
    try {
        start_negotiation();
    } catch (...) {
        delegate_.error(std::current_exception());
    }
}

void cmd_queue_t::start_negotiation()
{
    // Set before the negotiator is built, so if that throws the queue stays out of idle and later
    // pushes start nothing.
    state_ = state_t::negotiating;
    auto entries = std::move(entries_);
    // A moved-from deque has unspecified contents; clearing makes it surely empty for the next
    // pushes.
    entries_.clear();
    negotiator_.emplace(*this, dumper_, *socket_, pipelining_, std::move(entries));
}

void cmd_queue_t::on_negotiator_finished()
{
    // Called by the negotiator as its last step: it may go now.
    negotiator_.reset();
    state_ = state_t::idle;
    if (entries_.empty())
        return;
    try {
        start_negotiation();
    } catch (...) {
        delegate_.error(std::current_exception());
    }
}

// state_ stays negotiating and the negotiator stays alive, since this call comes from inside it.
void cmd_queue_t::on_error(std::exception_ptr error)
{
    delegate_.error(std::move(error));
}

void cmd_queue_t::handshake(boost::asio::ssl::context& context, const std::string& server_name,
                            std::function<void()> done)
{
    // Push nothing until done has run: state_ stays idle during the handshake, so a push would
    // start writing at once.
    if (state_ != state_t::idle)
        throw std::logic_error("TLS handshake with commands in flight");
    auto tls = ks::util::make_ssl_stream_socket(std::move(socket_), context);
    // Moving the pointer leaves the object in place, so this reference stays valid once socket_
    // owns it.
    auto& stream = tls->stream;
    socket_ = std::move(tls);

    stream.set_verify_mode(boost::asio::ssl::verify_peer);
    if (!server_name.empty()) {
        stream.set_verify_callback(boost::asio::ssl::host_name_verification(server_name));
        boost::system::error_code not_address;
        // Parsing only classifies the name: a host name sets not_address and goes out as SNI,
        // while an IP literal leaves it clear and skips that call.
        boost::asio::ip::make_address(server_name, not_address);
        // SNI carries host names only (RFC 6066 3).
        if (not_address && SSL_set_tlsext_host_name(stream.native_handle(), server_name.c_str()) != 1)
            throw std::runtime_error("Cannot set TLS server name " + server_name);
    }
    stream.async_handshake(boost::asio::ssl::stream_base::client,
                           wrap([this, done = std::move(done)](const boost::system::error_code& ec) mutable {
                               if (ec) {
                                   delegate_.error(ks::util::make_error(ec, "TLS handshake"));
                                   return;
                               }
                               boost::asio::post(socket_->get_executor(), std::move(done));
                           }));
}

}  // namespace ks::smtp::client
