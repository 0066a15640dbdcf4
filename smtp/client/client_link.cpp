/*
 * Carries the client side of an SMTP conversation over one socket, turning raw replies into typed
 * calls on a delegate. `connect` lends the socket to a greeter, which reads one reply and gives
 * the socket back; `on_greeted` then builds the command queue on it, so no `send_*` call can work
 * earlier. From there each command enters the queue through `do_send`, paired with a callback that
 * builds its reply type. Delegate calls for the greeting, replies and the handshake pass through
 * `deliver`, because the delegate may destroy the link or throw inside them.
 */
#include "smtp/client/client_link.hpp"

#include <boost/asio/post.hpp>

#include <utility>

namespace ks::smtp::client {

// Reads the greeting with the same reply assembly as every later reply and
// hands the socket back to the link, whatever the outcome. Owned by the link:
// a link destroyed while the greeting is awaited closes the connection.
class ipc_t::greeter_t : public receiver_t::delegate_t, private zx::util::callback_wrapper_t {
public:
    using completion_t = std::function<void(std::exception_ptr, std::unique_ptr<ks::util::stream_socket_t>,
                                            std::optional<proto::raw_reply_t>)>;

    greeter_t(std::unique_ptr<ks::util::stream_socket_t> socket, dumper_t& dumper, completion_t completion)
        : socket_(std::move(socket)), dumper_(dumper), completion_(std::move(completion))
    {
        // Only stores the reply; `finish` passes it on once the receiver is gone.
        callback_ = wrap([this](proto::raw_reply_t reply) { reply_ = std::move(reply); });
    }

    void start() { receiver_.emplace(*this, dumper_, *socket_, std::vector<const reply_callback_t*>{&callback_}); }

    // The receiver works on `*socket_` and holds a pointer to `callback_`, so it must go before
    // either of them.
    ~greeter_t() override { receiver_.reset(); }

    void on_receiver_finished() override { post_finish(nullptr); }
    void on_error(std::exception_ptr error) override { post_finish(std::move(error)); }

private:
    // After the greeting callback, which the receiver posted first.
    void post_finish(std::exception_ptr error)
    {
        // Posted, not called directly: `finish` destroys the receiver, which is still running when
        // it reports its end or an error.
        boost::asio::post(socket_->get_executor(), wrap([this, error = std::move(error)] { finish(error); }));
    }

    void finish(std::exception_ptr error)
    {
        receiver_.reset();
        // Moved to a local so that the function object outlives the greeter, which is destroyed
        // while it runs.
        auto completion = std::move(completion_);
        completion_ = nullptr;
        // The link destroys the greeter inside this call.
        completion(std::move(error), std::move(socket_), std::move(reply_));
    }

    std::unique_ptr<ks::util::stream_socket_t> socket_;
    dumper_t& dumper_;
    reply_callback_t callback_;
    std::optional<receiver_t> receiver_;
    // Still empty if reading failed before a whole greeting arrived, so the error has to be
    // checked first.
    std::optional<proto::raw_reply_t> reply_;
    completion_t completion_;
};

template <typename Call>
void ipc_t::deliver(Call&& call)
{
    // A local watch on `life_`, which dies with the link: after `call()` it tells whether `this`
    // may still be touched.
    std::weak_ptr<char> life = life_;
    try {
        call();
    } catch (...) {
        // If the delegate destroyed the link and then threw, `delegate_` can no longer be read and
        // the exception is dropped.
        if (!life.expired())
            delegate_.on_error(std::current_exception());
    }
}

template <typename Reply, typename Command, typename Operation>
void ipc_t::do_send(std::unique_ptr<Command> command, Operation operation)
{
    // The reply is built inside `deliver`, so an exception from parsing it also ends in
    // `on_error`. It is a temporary: the delegate must copy what it wants to keep.
    auto callback = wrap(
        [this, operation](proto::raw_reply_t raw) { deliver([&] { operation(delegate_, Reply(std::move(raw))); }); });
    queue_->push(std::move(command), reply_callback_t(std::move(callback)));
}

void ipc_t::send_ehlo(std::unique_ptr<proto::cmd::ehlo_t> cmd)
{
    do_send<proto::reply::ehlo_t>(std::move(cmd), [](delegate_t& d, const auto& r) { d.on_ehlo(r); });
}

void ipc_t::send_helo(std::unique_ptr<proto::cmd::helo_t> cmd)
{
    do_send<proto::reply::helo_t>(std::move(cmd), [](delegate_t& d, const auto& r) { d.on_helo(r); });
}

void ipc_t::send_xforward(std::unique_ptr<proto::cmd::xforward_t> cmd)
{
    do_send<proto::reply::xforward_t>(std::move(cmd), [](delegate_t& d, const auto& r) { d.on_xforward(r); });
}

// Brings back only the server's answer; TLS begins when the delegate calls `do_tls_handshake`
// after a positive one.
void ipc_t::send_starttls(std::unique_ptr<proto::cmd::starttls_t> cmd)
{
    do_send<proto::reply::starttls_t>(std::move(cmd), [](delegate_t& d, const auto& r) { d.on_starttls(r); });
}

void ipc_t::send_auth(std::unique_ptr<proto::cmd::auth_t> cmd)
{
    do_send<proto::reply::auth_t>(std::move(cmd), [](delegate_t& d, const auto& r) { d.on_auth(r); });
}

void ipc_t::send_mail_from(std::unique_ptr<proto::cmd::mail_from_t> cmd)
{
    do_send<proto::reply::mail_from_t>(std::move(cmd), [](delegate_t& d, const auto& r) { d.on_mail_from(r); });
}

// Called once per recipient. Replies carry no address, so the session matches them to recipients
// by counting, and relies on their arriving in sending order.
void ipc_t::send_rcpt_to(std::unique_ptr<proto::cmd::rcpt_to_t> cmd)
{
    do_send<proto::reply::rcpt_to_t>(std::move(cmd), [](delegate_t& d, const auto& r) { d.on_rcpt_to(r); });
}

// A refusal reaches `on_data` just as a 354 does; the delegate must check the code before sending
// the body.
void ipc_t::send_data(std::unique_ptr<proto::cmd::data_t> cmd)
{
    do_send<proto::reply::data_t>(std::move(cmd), [](delegate_t& d, const auto& r) { d.on_data(r); });
}

void ipc_t::send_message_body(std::unique_ptr<proto::cmd::message_body_t> cmd)
{
    do_send<proto::reply::message_body_t>(std::move(cmd), [](delegate_t& d, const auto& r) { d.on_message_body(r); });
}

void ipc_t::send_quit(std::unique_ptr<proto::cmd::quit_t> cmd)
{
    do_send<proto::reply::quit_t>(std::move(cmd), [](delegate_t& d, const auto& r) { d.on_quit(r); });
}

ipc_t::ipc_t(delegate_t& delegate, dumper_t& dumper) : delegate_(delegate), dumper_(dumper) {}

ipc_t::~ipc_t()
{
    // The queue's negotiator and the greeter's receiver refer to their sockets.
    queue_.reset();
    greeter_.reset();
}

void ipc_t::connect(std::unique_ptr<ks::util::stream_socket_t> socket)
{
    greeter_ = std::make_shared<greeter_t>(
        std::move(socket), dumper_,
        wrap([this](std::exception_ptr error, std::unique_ptr<ks::util::stream_socket_t> socket,
                    std::optional<proto::raw_reply_t> reply) {
            on_greeted(std::move(error), std::move(socket), std::move(reply));
        }));
    greeter_->start();
}

void ipc_t::on_greeted(std::exception_ptr error, std::unique_ptr<ks::util::stream_socket_t> socket,
                       std::optional<proto::raw_reply_t> reply)
{
    // Called from the greeter's last step; it may go now.
    greeter_.reset();
    deliver([&] {
        queue_.reset();
        // Built before the delegate hears anything, even after an error: the session sends EHLO
        // from inside `on_greeting`, which needs the queue.
        queue_.emplace(*this, dumper_, std::move(socket));
        if (error)
            delegate_.on_error(error);
        else
            delegate_.on_greeting(proto::reply::greeting_t(std::move(*reply)));
    });
}

void ipc_t::do_tls_handshake(boost::asio::ssl::context& context, const std::string& server_name)
{
    queue_->handshake(context, server_name, wrap([this] { deliver([this] { delegate_.on_tls_handshake(); }); }));
}

// Not routed through `deliver`: an exception out of `on_error` goes to the caller instead of
// causing a second `on_error`.
void ipc_t::error(std::exception_ptr error)
{
    delegate_.on_error(std::move(error));
}

}  // namespace ks::smtp::client
