/*
 * Carries many queries to one server over a single TCP connection and matches the answers by
 * message id, in whatever order they come. A query is encoded into an output buffer and entered in
 * the pending table; the connection is opened on demand, written to, and read as a two-byte length
 * followed by a body. Every failure goes through fail_all(), which resets the connection and
 * either sends a query again or calls its handler. Each reset raises a generation number, and
 * completions or timers from an earlier generation do nothing.
 */
#include "dns/client/tcp_socket.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

namespace zx::dns::client {
namespace {

boost::system::error_code timed_out()
{
    return {ETIMEDOUT, boost::system::system_category()};
}

// An answer that cannot be used (empty, unknown id, undecodable, another
// question) is this server's failure, never its format error: callers read
// a format error as the server's word on the name.
boost::system::error_code server_failure()
{
    return make_error_code(2);
}

// The server ended the connection (or it broke) before the next answer
// began; our own close is no reason to send again.
bool closed_by_peer(const boost::system::error_code& ec, std::size_t bytes)
{
    // A single byte of the length prefix already means that an answer had begun, so such a break
    // is not treated as an idle close.
    return ec && ec != boost::asio::error::operation_aborted && bytes == 0;
}

}  // namespace

std::shared_ptr<tcp_socket_t> tcp_socket_t::create(boost::asio::io_context& io, const endpoint_t& endpoint,
                                                   const settings_t& settings)
{
    return std::shared_ptr<tcp_socket_t>(new tcp_socket_t(io, endpoint, settings));
}

tcp_socket_t::tcp_socket_t(boost::asio::io_context& io, const endpoint_t& endpoint, const settings_t& settings)
    : io_(io), settings_(settings), socket_(io), endpoint_(endpoint)
{}

// Outstanding operations hold a shared pointer, so none is left when this runs. The overload with
// an error code keeps the destructor from throwing.
tcp_socket_t::~tcp_socket_t()
{
    boost::system::error_code ignored;
    socket_.close(ignored);
}

void tcp_socket_t::cancel(timer_ptr_t& timer)
{
    if (timer) {
        timer->cancel();
        timer.reset();
    }
}

void tcp_socket_t::async_query(const std::shared_ptr<query_t>& query, query_handler_t handler)
{
    // The id is the key that finds the query when its answer arrives, so it has to be unique among
    // those pending, and it must be settled before the query is encoded.
    while (pending_.count(query->id()))
        query->renew_id();
    try {
        query->tcp_request_append_to(output_);
    } catch (const boost::system::system_error& e) {
        boost::asio::post(io_, [query, handler = std::move(handler), ec = e.code()] { handler(query, ec); });
        return;
    } catch (const std::overflow_error&) {
        boost::asio::post(io_, [query, handler = std::move(handler)] { handler(query, make_error_code(1)); });
        return;
    }
    // The socket is already open while it connects, hence the second test. `reused` marks a query
    // put on a connection that was established earlier and that the server may be about to close.
    const bool reused = socket_.is_open() && !connecting_;
    pending_.emplace(query->id(), pending_t{query, std::move(handler), reused, false});
    async_query();
}

void tcp_socket_t::async_query()
{
    // The query is already in the output buffer, and on_connect() writes everything gathered
    // there.
    if (connecting_)
        return;
    if (socket_.is_open()) {
        do_write();
        async_wait();
        return;
    }
    const std::uint64_t generation = generation_;
    connecting_ = true;
    // Whether the server has answered is tracked per connection; fail_all() reads it to decide on
    // a second send.
    answered_ = false;
    connect_timer_ = start_timer(io_, settings_.connect_timeout, [self = shared_from_this(), generation] {
        if (generation == self->generation_)
            self->fail_all(timed_out());
    });
    boost::system::error_code ec;
    socket_.open(endpoint_.protocol(), ec);
    if (ec) {
        // Posted rather than called, so a failure to open the socket never runs handlers inside
        // the caller's async_query().
        boost::asio::post(io_, [self = shared_from_this(), generation, ec] { self->on_connect(generation, ec); });
        return;
    }
    socket_.async_connect(endpoint_, [self = shared_from_this(), generation](const boost::system::error_code& ec) {
        self->on_connect(generation, ec);
    });
}

void tcp_socket_t::on_connect(std::uint64_t generation, const boost::system::error_code& ec)
{
    if (generation != generation_)
        return;
    connecting_ = false;
    cancel(connect_timer_);
    if (ec) {
        fail_all(ec);
        return;
    }
    boost::system::error_code ignored;
    socket_.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    do_write();
    async_wait();
}

void tcp_socket_t::do_write()
{
    // Only one write may run at a time, since overlapping async_write calls on a stream can
    // interleave their bytes.
    if (writing_ || output_.empty())
        return;
    // The buffer being written has to stay untouched until the write completes. New queries
    // therefore gather in output_, and the completion handler calls do_write() again to send them.
    in_flight_.swap(output_);
    writing_ = true;
    const std::uint64_t generation = generation_;
    boost::asio::async_write(socket_, boost::asio::buffer(in_flight_),
                             [self = shared_from_this(), generation](const boost::system::error_code& ec, std::size_t) {
                                 if (generation != self->generation_)
                                     return;
                                 self->writing_ = false;
                                 self->in_flight_.clear();
                                 // A failed write may mean that the server closed an idle
                                 // connection, so a second send is allowed, except after our own
                                 // close.
                                 if (ec)
                                     self->fail_all(ec, ec != boost::asio::error::operation_aborted);
                                 else
                                     self->do_write();
                             });
}

// Keeps one read running while queries are pending, and otherwise starts the idle timer that
// closes the connection. Called again after each answer and each new query.
void tcp_socket_t::async_wait()
{
    cancel(idle_timer_);
    const std::uint64_t generation = generation_;
    if (!pending_.empty()) {
        // The read in progress also serves queries added later, since answers are matched by id.
        if (reading_)
            return;
        reading_ = true;
        read_timer_ = start_timer(io_, settings_.tcp_timeout, [self = shared_from_this(), generation] {
            if (generation == self->generation_)
                self->fail_all(timed_out());
        });
        boost::asio::async_read(
            socket_, boost::asio::buffer(length_),
            [self = shared_from_this(), generation](const boost::system::error_code& ec, std::size_t bytes) {
                self->on_length(generation, ec, bytes);
            });
        return;
    }
    idle_timer_ = start_timer(io_, settings_.idle_timeout, [self = shared_from_this(), generation] {
        if (generation == self->generation_)
            self->fail_all(timed_out());
    });
}

void tcp_socket_t::on_length(std::uint64_t generation, const boost::system::error_code& ec, std::size_t bytes)
{
    if (generation != generation_)
        return;
    reading_ = false;
    cancel(read_timer_);
    if (ec) {
        fail_all(ec, closed_by_peer(ec, bytes));
        return;
    }
    // The length is in network byte order: the bytes 1 and 44 give 256 + 44 = 300.
    const std::size_t length = (std::size_t(length_[0]) << 8) | length_[1];
    // No id to match an answer of fewer than 2 bytes.
    if (length < 2) {
        fail_all(server_failure());
        return;
    }
    read_buffer_.resize(length);
    reading_ = true;
    // The body gets a full timeout of its own, separate from the wait for the length.
    read_timer_ = start_timer(io_, settings_.tcp_timeout, [self = shared_from_this(), generation] {
        if (generation == self->generation_)
            self->fail_all(timed_out());
    });
    boost::asio::async_read(socket_, boost::asio::buffer(read_buffer_),
                            [self = shared_from_this(), generation](const boost::system::error_code& ec, std::size_t) {
                                self->on_answer(generation, ec);
                            });
}

void tcp_socket_t::on_answer(std::uint64_t generation, const boost::system::error_code& ec)
{
    if (generation != generation_)
        return;
    reading_ = false;
    cancel(read_timer_);
    if (ec) {
        fail_all(ec);
        return;
    }
    // The id is read before the message is decoded, because it decides which query does the
    // decoding.
    const std::uint16_t id = peek_message_id(decoder_t(read_buffer_));
    auto it = pending_.find(id);
    if (it == pending_.end()) {
        fail_all(server_failure());
        return;
    }
    // The entry leaves the table first, so fail_all() below cannot call its handler as well.
    pending_t entry = std::move(it->second);
    pending_.erase(it);
    boost::system::error_code error;
    entry.query->set_answer(read_buffer_, error);
    if (error || !entry.query->answer_matches())
        error = server_failure();
    if (error) {
        // One unusable answer ends the connection and fails the other pending queries too, without
        // a second send.
        fail_all(error);
        entry.handler(entry.query, error);
        return;
    }
    answered_ = true;
    // The next read or the idle timer is set up before the handler runs, because the handler may
    // send another query on this socket.
    async_wait();
    entry.handler(entry.query, error);
}

// The generation stays the same, so the aborted operations still reach fail_all() and the pending
// handlers are called from the loop.
void tcp_socket_t::close()
{
    if (!socket_.is_open())
        return;
    output_.clear();
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

// Raising the generation first makes every outstanding completion stale. The output is cleared
// again because close() returns early when the socket is not open. answered_ is left alone for
// fail_all().
void tcp_socket_t::reset()
{
    ++generation_;
    close();
    output_.clear();
    in_flight_.clear();
    connecting_ = reading_ = writing_ = false;
    cancel(connect_timer_);
    cancel(read_timer_);
    cancel(idle_timer_);
}

void tcp_socket_t::abandon()
{
    reset();
    // The table is empty before the handlers are destroyed at the end of the function, so anything
    // their destruction sets off finds no old entries.
    auto pending = std::move(pending_);
    pending_.clear();
}

void tcp_socket_t::fail_all(const boost::system::error_code& ec, bool resend)
{
    reset();
    auto pending = std::move(pending_);
    pending_.clear();
    // Read before async_query() below clears it for the new connection.
    const bool answered = answered_;
    // Queries that may have met a close the server meant for an idle
    // connection wait for a fresh one; the rest fail.
    for (auto it = pending.begin(); resend && it != pending.end();) {
        auto next = std::next(it);
        auto& entry = it->second;
        // A query is sent again at most once, and only if it went onto an established connection
        // or this connection had already answered. A server that closes a fresh connection without
        // any answer is therefore not asked again.
        if (!entry.resent && (entry.reused || answered)) {
            const std::size_t before = output_.size();
            try {
                entry.query->tcp_request_append_to(output_);
                entry.reused = false;
                entry.resent = true;
                // Moves the map node itself, so `entry` stays valid; `next` was taken beforehand
                // because `it` no longer belongs to this map.
                pending_.insert(pending.extract(it));
            } catch (const std::exception&) {
                // Removes whatever the failed encoding left in the buffer. The entry stays among
                // those that fail.
                output_.resize(before);
            }
        }
        it = next;
    }
    // The new connection is started before the handlers run, so a query sent from one of them
    // joins it instead of opening another.
    if (!pending_.empty())
        async_query();
    for (auto& [id, entry] : pending)
        entry.handler(entry.query, ec);
}

}  // namespace zx::dns::client
