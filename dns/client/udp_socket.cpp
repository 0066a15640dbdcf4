/*
 * Sends DNS queries over one UDP socket and pairs each datagram that comes in with the query it
 * answers. A query is registered in pending_ under its id and queued in send_queue_; one send runs
 * at a time, and its completion starts the next send and then the query's timer. One receive runs
 * while queries are pending. Send and timeout callbacks look the id up again and compare the query
 * pointer, so a late one does nothing once its entry is gone. There is no locking, so calls and
 * callbacks must not overlap.
 */
#include "dns/client/udp_socket.hpp"

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

namespace zx::dns::client {

std::shared_ptr<udp_socket_t> udp_socket_t::create(boost::asio::io_context& io, const boost::asio::ip::udp& protocol,
                                                   const settings_t& settings)
{
    // The constructor is private, which rules out std::make_shared. A shared_ptr must own the
    // object before the first query, because start_send() calls shared_from_this().
    std::shared_ptr<udp_socket_t> s(new udp_socket_t(io, settings));
    s->socket_.open(protocol);
    // Port 0: Linux draws the port at random within ip_local_port_range, so
    // a query never takes a port below it that a local service may need.
    const auto any = protocol == boost::asio::ip::udp::v4()
                         ? boost::asio::ip::address(boost::asio::ip::address_v4::any())
                         : boost::asio::ip::address(boost::asio::ip::address_v6::any());
    s->socket_.bind(endpoint_t(any, 0));
    return s;
}

udp_socket_t::udp_socket_t(boost::asio::io_context& io, const settings_t& settings)
    : io_(io), settings_(settings), socket_(io)
{}

udp_socket_t::~udp_socket_t()
{
    close();
}

void udp_socket_t::close()
{
    // The overload with an error code does not throw, which the destructor relies on. An
    // outstanding receive ends with an error, and on_receive() then fails the pending queries if
    // the object still lives.
    boost::system::error_code ignored;
    socket_.close(ignored);
}

void udp_socket_t::abandon()
{
    close();
    send_queue_.clear();
    // With pending_ emptied here, the receive aborted by close() finds no query to fail, so no
    // handler runs. A moved-from map has unspecified content, hence the clear().
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, entry] : pending)
        if (entry.timer)
            entry.timer->cancel();
}

udp_socket_t::endpoint_t udp_socket_t::local_endpoint() const
{
    boost::system::error_code ec;
    return socket_.local_endpoint(ec);
}

void udp_socket_t::async_query(const endpoint_t& endpoint, const std::shared_ptr<query_t>& query, std::uint32_t attempt,
                               query_handler_t handler)
{
    // Ids are random, so a clash on one socket is rare; a fresh id keeps both
    // queries answerable instead of leaving the second without completion.
    while (pending_.count(query->id()))
        query->renew_id();
    try {
        // Building the request before registering means a query that cannot be encoded leaves no
        // entry to undo. Its handler is posted, so it does not run inside the caller's
        // async_query().
        query->udp_request();
    } catch (const boost::system::system_error& e) {
        boost::asio::post(io_, [query, handler = std::move(handler), ec = e.code()] { handler(query, ec); });
        return;
    } catch (const std::overflow_error&) {
        boost::asio::post(io_, [query, handler = std::move(handler)] { handler(query, make_error_code(1)); });
        return;
    }
    pending_.emplace(query->id(), pending_t{endpoint, query, std::move(handler), attempt, nullptr});
    send_queue_.emplace_back(query->id(), query);
    if (!sending_)
        start_send();
    start_receive();
}

void udp_socket_t::start_send()
{
    while (!send_queue_.empty()) {
        auto [id, query] = std::move(send_queue_.front());
        send_queue_.pop_front();
        auto it = pending_.find(id);
        // The id alone is not enough: after the queued query ended, a newer one may have taken the
        // same id.
        if (it == pending_.end() || it->second.query != query)
            continue;  // completed or failed while queued
        sending_ = true;
        socket_.async_send_to(boost::asio::buffer(query->udp_request()), it->second.endpoint,
                              [self = shared_from_this(), id = id, query = query](
                                  const boost::system::error_code& ec, std::size_t) { self->on_sent(id, query, ec); });
        return;
    }
}

void udp_socket_t::on_sent(std::uint16_t id, const std::shared_ptr<query_t>& query, const boost::system::error_code& ec)
{
    sending_ = false;
    start_send();
    auto it = pending_.find(id);
    if (it == pending_.end() || it->second.query != query)
        return;
    if (ec) {
        complete(it, ec);
        return;
    }
    // The time limit starts when the send has completed, so time spent in the queue does not count
    // against the server.
    it->second.timer = start_timer(io_, settings_.udp_timeout,
                                   [self = shared_from_this(), id, query] { self->on_timeout(id, query); });
}

void udp_socket_t::start_receive()
{
    // buffer_ and sender_ are shared by all receives, so a second one at the same time would
    // overwrite them.
    if (receiving_ || pending_.empty() || !socket_.is_open())
        return;
    // on_receive() shrinks the buffer to the datagram's size, so it must grow back to full size
    // each time.
    buffer_.resize(udp_receive_size);
    receiving_ = true;
    socket_.async_receive_from(boost::asio::buffer(buffer_), sender_,
                               [weak = weak_from_this()](const boost::system::error_code& ec, std::size_t size) {
                                   if (auto self = weak.lock())
                                       self->on_receive(ec, size);
                               });
}

void udp_socket_t::on_receive(const boost::system::error_code& ec, std::size_t size)
{
    receiving_ = false;
    if (ec) {
        fail_all(ec);
        return;
    }
    // Too short for an id, an id nobody waits for, or another source: not
    // ours (RFC 5452 section 9.1), so the query keeps waiting.
    if (size < 2) {
        start_receive();
        return;
    }
    buffer_.resize(size);
    const std::uint16_t id = peek_message_id(decoder_t(buffer_));
    auto it = pending_.find(id);
    if (it == pending_.end() || it->second.endpoint != sender_) {
        start_receive();
        return;
    }
    // A datagram that does not decode, or that answers another question, is
    // no answer: a spoofer can send one ahead of the server's (RFC 5452), so
    // the query waits on and its time limit decides.
    auto& query = it->second.query;
    boost::system::error_code error;
    query->set_answer(buffer_, error);
    if (error || !query->answer_matches()) {
        query->answer = message_t{};
        start_receive();
        return;
    }
    complete(it, error);
}

void udp_socket_t::on_timeout(std::uint16_t id, const std::shared_ptr<query_t>& query)
{
    auto it = pending_.find(id);
    if (it == pending_.end() || it->second.query != query)
        return;
    // The entry goes first; otherwise async_query() would find the id taken by this very query and
    // renew it.
    pending_t entry = std::move(it->second);
    pending_.erase(it);
    // With attempts = 3 and a first attempt of 1, timeouts resend as 2 and 3, and the third
    // timeout reports ETIMEDOUT.
    if (entry.attempt < settings_.attempts) {
        async_query(entry.endpoint, entry.query, entry.attempt + 1, std::move(entry.handler));
        return;
    }
    start_receive();
    entry.handler(entry.query, boost::system::error_code(ETIMEDOUT, boost::system::system_category()));
}

void udp_socket_t::complete(std::map<std::uint16_t, pending_t>::iterator it, const boost::system::error_code& ec)
{
    pending_t entry = std::move(it->second);
    pending_.erase(it);
    if (entry.timer)
        entry.timer->cancel();
    // The handler runs last because it may start another query or close this socket; the entry is
    // already out of the map.
    start_receive();
    entry.handler(entry.query, ec);
}

void udp_socket_t::fail_all(const boost::system::error_code& ec)
{
    // Handlers may add queries to pending_ while this loop runs, so it walks a separate map and
    // leaves the new entries alone.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, entry] : pending) {
        if (entry.timer)
            entry.timer->cancel();
        entry.handler(entry.query, ec);
    }
}

}  // namespace zx::dns::client
