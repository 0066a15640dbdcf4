// A sibling client's link request, bounded in time: quorad's answer and the
// connect together either complete within the limit or fail, so a client
// never waits for ever for a sibling that does not answer.
#pragma once

#include "daemon/util/sibling_link.hpp"
#include "daemon/quorad/tie.hpp"

#include "foundation/asio_stream_socket_wrapper.hpp"
#include "foundation/callback_wrapper.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace ks::service::util {

// quorad's answer and the connect together.
inline constexpr std::chrono::milliseconds sibling_link_timeout{10000};

// Each request is a shared request_t held by two pending handlers, the timer's and the connect's.
// Whichever calls finish first delivers the outcome, and the other finds finished set.
class sibling_requests_t : private ks::util::callback_wrapper_t {
public:
    using local_socket_t = boost::asio::local::stream_protocol::socket;

    sibling_requests_t(boost::asio::io_context& io, ks::quorad::tie_t& tie, ks::quorad::sibling_t sibling,
                       std::string name)
        : io_(io), tie_(tie), sibling_(sibling), name_(std::move(name))
    {}
    sibling_requests_t(const sibling_requests_t&) = delete;
    sibling_requests_t& operator=(const sibling_requests_t&) = delete;
    // Requests in flight complete into nothing.
    ~sibling_requests_t()
    {
        for (const auto& weak : requests_)
            if (auto request = weak.lock())
                request->cancel();
    }

    // The socket as the stream-socket wrapper (ostrav, lirvex, selvad).
    void get(std::function<void(std::exception_ptr, std::unique_ptr<ks::util::stream_socket_t>)> callback)
    {
        // A connect that ends with neither socket nor error reaches the callback as two nulls, so
        // callers test the socket as well as the error.
        start([callback = std::move(callback)](std::exception_ptr e, std::unique_ptr<local_socket_t> s) {
            if (e || !s)
                return callback(e, nullptr);
            callback(nullptr, std::make_unique<ks::util::local_stream_socket_t>(std::move(*s)));
        });
    }
    // The plain socket (the anti-spam engine's descriptor-passing link).
    void get_local(std::function<void(std::exception_ptr, std::unique_ptr<local_socket_t>)> callback)
    {
        start(std::move(callback));
    }

    // Applies to requests started afterwards; a running timer keeps the limit it was armed with.
    void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

private:
    using done_t = std::function<void(std::exception_ptr, std::unique_ptr<local_socket_t>)>;

    struct request_t {
        request_t(boost::asio::io_context& io, done_t done) : timer(io), done(std::move(done)) {}
        void finish(std::exception_ptr error, std::unique_ptr<local_socket_t> socket)
        {
            if (finished)
                return;
            finished = true;
            // If the timer has already expired and its handler is queued, cancel cannot recall it;
            // the finished flag then stops a second call.
            timer.cancel();
            // Moved out first, so the callback and what it captured are released when this call
            // returns, not when the last handler lets go of the request.
            auto call = std::move(done);
            call(std::move(error), std::move(socket));
        }
        // Unlike finish, leaves done uncalled; the timer's handler then runs with an error code
        // and only releases the request.
        void cancel()
        {
            finished = true;
            timer.cancel();
        }
        boost::asio::steady_timer timer;
        done_t done;
        bool finished = false;
    };

    void start(done_t done)
    {
        auto request = std::make_shared<request_t>(io_, std::move(done));
        // Requests that no handler holds any more are swept here, so finished ones do not pile up
        // in the list.
        std::erase_if(requests_, [](const auto& weak) { return weak.expired(); });
        requests_.push_back(request);
        request->timer.expires_after(timeout_);
        // Captures a copy of the name and not this, since the handler may run after the owner is
        // gone.
        request->timer.async_wait([request, name = name_](const boost::system::error_code& ec) {
            if (!ec)
                request->finish(std::make_exception_ptr(boost::system::system_error(
                                    boost::asio::error::timed_out, "No link to " + name + " within the time limit")),
                                nullptr);
        });
        connect_sibling(io_, tie_, sibling_,
                        wrap([request](std::exception_ptr error, std::optional<local_socket_t> socket) {
                            if (error || !socket)
                                return request->finish(error, nullptr);
                            request->finish(nullptr, std::make_unique<local_socket_t>(std::move(*socket)));
                        }));
    }

    boost::asio::io_context& io_;
    ks::quorad::tie_t& tie_;
    ks::quorad::sibling_t sibling_;
    std::string name_;
    std::chrono::milliseconds timeout_ = sibling_link_timeout;
    // Weak, since the handlers own the requests; the list only lets the destructor reach them.
    std::vector<std::weak_ptr<request_t>> requests_;
};

}  // namespace ks::service::util
