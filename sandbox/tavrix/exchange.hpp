// One HTTP exchange of the sandbox client on one connection: the request is
// written in pieces, interim 1xx answers are skipped, the final answer is
// read under the library's limits and classified by its status. Nothing
// waits for ever: an exchange that moves no byte for idle_limit fails.
#pragma once

#include "sandbox/tavrix/api_error.hpp"
#include "sandbox/tavrix/connector.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>
#include <memory>
#include <optional>

namespace zx::tavrix::api::util {

using response_t = boost::beast::http::response<boost::beast::http::string_body>;
using connection_t = std::unique_ptr<zx::tavrix::util::stream_socket_t>;

inline constexpr std::size_t header_limit = 8192;
inline constexpr std::uint64_t body_limit = 8388608;
// The longest an exchange may go without sending or receiving a byte.
inline constexpr std::chrono::seconds idle_limit{120};

// What the exchange reports: the connection back (empty when it cannot be
// used again), the answer (empty on failure) and the error.
using done_t = std::function<void(connection_t, response_t, std::exception_ptr)>;

// Did the exchange fail before the service had sent anything? Only then may
// it run again on a fresh connection.
struct outcome_t {
    bool answered = false;
};

template <typename RequestBody>
class exchange_t : public std::enable_shared_from_this<exchange_t<RequestBody>> {
public:
    using request_t = boost::beast::http::request<RequestBody>;

    exchange_t(connection_t connection, const request_t& request)
        : connection_(std::move(connection)),
          request_(request),
          serializer_(request_),
          timer_(connection_->get_executor())
    {}

    void start(std::function<void(connection_t, response_t, std::exception_ptr, outcome_t)> on_done)
    {
        on_done_ = std::move(on_done);
        do_write();
    }

    // The owner is gone: close the connection, report nothing.
    void abandon()
    {
        on_done_ = nullptr;
        timer_.cancel();
        if (connection_) {
            try {
                connection_->close();
            } catch (const std::exception&) {
            }
        }
    }

private:
    void arm()
    {
        timer_.expires_after(idle_limit);
        timer_.async_wait([self = this->shared_from_this()](const boost::system::error_code& ec) {
            if (ec || !self->connection_)
                return;
            self->timed_out_ = true;
            try {
                self->connection_->close();
            } catch (const std::exception&) {
            }
        });
    }

    void do_write()
    {
        arm();
        boost::beast::http::async_write_some(
            *connection_, serializer_, [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
                if (!self->on_done_)
                    return;
                if (ec)
                    return self->fail(ec);
                if (!self->serializer_.is_done())
                    return self->do_write();
                self->new_parser();
                self->do_read();
            });
    }

    void new_parser()
    {
        parser_.emplace();
        parser_->header_limit(header_limit);
        parser_->body_limit(body_limit);
    }

    void do_read()
    {
        arm();
        boost::beast::http::async_read_some(
            *connection_, buffer_, *parser_,
            [self = this->shared_from_this()](boost::system::error_code ec, std::size_t n) {
                if (!self->on_done_)
                    return;
                if (n > 0 || self->parser_->got_some())
                    self->outcome_.answered = true;
                if (ec)
                    return self->fail(ec);
                if (!self->parser_->is_done())
                    return self->do_read();
                const unsigned status = self->parser_->get().result_int();
                if (status >= 100 && status < 200) {
                    // An interim answer; bytes after it stay in the buffer.
                    self->new_parser();
                    return self->do_read();
                }
                self->finish(status);
            });
    }

    void finish(unsigned status)
    {
        timer_.cancel();
        response_t response = parser_->release();
        const bool reusable = response.keep_alive();
        std::exception_ptr error;
        if (status >= 300)
            error = std::make_exception_ptr(api_error_t(response));
        auto done = std::move(on_done_);
        on_done_ = nullptr;
        done(reusable ? std::move(connection_) : nullptr, std::move(response), error, outcome_);
    }

    void fail(boost::system::error_code ec)
    {
        timer_.cancel();
        if (timed_out_)
            ec = make_error_code(boost::system::errc::timed_out);
        auto done = std::move(on_done_);
        on_done_ = nullptr;
        // A connection that failed is never written to again.
        connection_.reset();
        done(nullptr, response_t{}, std::make_exception_ptr(boost::system::system_error(ec)), outcome_);
    }

    connection_t connection_;
    request_t request_;
    boost::beast::http::request_serializer<RequestBody> serializer_;
    boost::beast::flat_buffer buffer_;
    std::optional<boost::beast::http::response_parser<boost::beast::http::string_body>> parser_;
    boost::asio::steady_timer timer_;
    bool timed_out_ = false;
    outcome_t outcome_;
    std::function<void(connection_t, response_t, std::exception_ptr, outcome_t)> on_done_;
};

}  // namespace zx::tavrix::api::util
