#include "foundation/ipc_link.hpp"

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace ks::util {

template <endianness_t E>
basic_ipc_link_t<E>::basic_ipc_link_t(delegate_t* delegate, std::unique_ptr<stream_socket_t> socket,
                                      const ipc_link_limits_t& peer_limits)
    : limits_(peer_limits),
      read_timer_(socket->get_executor()),
      delegate_(delegate),
      socket_(std::move(socket)),
      reader_(E == endianness_t::big, limits::initial_read_buffer, peer_limits.max_frame_size)
{
    read_next();
}

template <endianness_t E>
basic_ipc_link_t<E>::~basic_ipc_link_t()
{
    invalidate_callbacks();
}

template <endianness_t E>
void basic_ipc_link_t<E>::send(std::unique_ptr<char[]> payload, std::size_t size)
{
    // An empty chunk could never be completed and would stall the queue.
    if (size == 0 || size > limits::max_frame_size)
        throw std::length_error("IPC message size out of range");
    if (!socket_)
        return;
    chunk_t& header = pending_.emplace_back(chunk_t{nullptr, limits::frame_header_size, 0, {}});
    frame_reader_t::encode_length(header.header, static_cast<std::uint32_t>(size), E == endianness_t::big);
    pending_.push_back(chunk_t{std::move(payload), size, 0, {}});
    queued_ += limits::frame_header_size + size;
    if (in_flight_.empty())
        write_next();
}

template <endianness_t E>
void basic_ipc_link_t<E>::read_next()
{
    // The delegate has copied what it keeps of the last frame.
    if (std::exchange(frame_handed_out_, false))
        share_.reset();
    // A frame holding its share is read to its end first: a peer that does
    // not read its answers must not keep a share of the total waiting.
    if (share_.bytes() == 0 && over_queue_bound()) {
        // Frames already read stay in the buffer until the peer has read.
        read_paused_ = true;
        waiting_ = waiting_t::nothing;
        read_timer_.cancel();
        return;
    }
    const auto event = reader_.next();
    switch (event.status) {
    case frame_reader_t::status_t::frame: {
        // The next frame is taken in a later turn of the loop, after what
        // on_message posts itself, as if it had to be read from the socket;
        // the payload stays put meanwhile. A delegate that destroys the link
        // silences the posted step.
        auto executor = socket_->get_executor();
        auto next = wrap([this] { read_next(); });
        had_frame_ = true;
        frame_handed_out_ = true;
        waiting_ = waiting_t::nothing;  // the next frame has a time limit of its own
        delegate_->on_message(event.data, event.size);
        boost::asio::post(executor, std::move(next));
        return;
    }
    case frame_reader_t::status_t::bad_size:
        fail(std::make_exception_ptr(std::runtime_error("invalid message size received")));
        return;
    case frame_reader_t::status_t::need_more:
        break;
    }
    if (!admitted())
        return;
    arm_read_timer();
    std::size_t room = 0;
    char* into = reader_.prepare(room);
    socket_->async_read_some(buffer_sequence_t<boost::asio::mutable_buffer>{boost::asio::mutable_buffer(into, room)},
                             wrap([this](const boost::system::error_code& ec, std::size_t n) { on_read(ec, n); }));
}

template <endianness_t E>
void basic_ipc_link_t<E>::on_read(const boost::system::error_code& ec, std::size_t n)
{
    if (ec) {
        fail(std::make_exception_ptr(boost::system::system_error(ec, "read failed")));
        return;
    }
    reader_.commit(n);
    read_next();
}

template <endianness_t E>
void basic_ipc_link_t<E>::write_next()
{
    // Everything queued, up to what one send takes; the rest follows in the
    // next round.
    auto last = pending_.begin();
    for (std::size_t i = 0; i < limits::max_gather && last != pending_.end(); ++i)
        ++last;
    in_flight_.splice(in_flight_.end(), pending_, pending_.begin(), last);
    buffer_sequence_t<boost::asio::const_buffer> buffers;
    for (const auto& chunk : in_flight_)
        buffers.emplace_back(chunk.bytes() + chunk.offset, chunk.size - chunk.offset);
    socket_->async_write_some(std::move(buffers),
                              wrap([this](const boost::system::error_code& ec, std::size_t n) { on_write(ec, n); }));
}

template <endianness_t E>
void basic_ipc_link_t<E>::on_write(const boost::system::error_code& ec, std::size_t n)
{
    if (ec) {
        fail(std::make_exception_ptr(boost::system::system_error(ec, "write failed")));
        return;
    }
    queued_ -= std::min(n, queued_);
    while (n != 0 && !in_flight_.empty()) {
        chunk_t& chunk = in_flight_.front();
        const std::size_t step = std::min(n, chunk.size - chunk.offset);
        chunk.offset += step;
        n -= step;
        if (chunk.offset == chunk.size)
            in_flight_.pop_front();
    }
    // What a short write left goes first, ahead of frames queued meanwhile.
    pending_.splice(pending_.begin(), in_flight_);
    if (read_paused_ && !over_queue_bound()) {
        // In a turn of its own: on_sent below may destroy the link.
        read_paused_ = false;
        boost::asio::post(socket_->get_executor(), wrap([this] { read_next(); }));
    }
    if (!pending_.empty())
        write_next();
    else
        delegate_->on_sent();
}

template <endianness_t E>
bool basic_ipc_link_t<E>::over_queue_bound() const noexcept
{
    return limits_.max_queued_bytes != 0 && queued_ > limits_.max_queued_bytes;
}

template <endianness_t E>
bool basic_ipc_link_t<E>::admitted()
{
    if (limits_.held_bytes == nullptr || share_.bytes() != 0)
        return true;
    const std::size_t bytes = reader_.frame_bytes();
    if (bytes == 0)
        return true;
    if (share_.take(*limits_.held_bytes, bytes, wrap([this] {
            // From another link's give back: only the next step, in a turn
            // of its own, with the frame's time limit started again.
            waiting_ = waiting_t::nothing;
            read_timer_.cancel();
            boost::asio::post(socket_->get_executor(), wrap([this] { read_next(); }));
        })))
        return true;
    waiting_ = waiting_t::share;
    read_timer_.cancel();
    if (limits_.share_wait_limit.count() > 0) {
        read_timer_.expires_after(limits_.share_wait_limit);
        read_timer_.async_wait(wrap([this](const boost::system::error_code& ec) {
            if (!ec && waiting_ == waiting_t::share)
                fail(std::make_exception_ptr(
                    boost::system::system_error(boost::asio::error::timed_out, "read failed")));
        }));
    }
    return false;
}

// Armed when the link starts waiting for something new, not per read: a
// peer that sends a byte now and then does not renew the deadline.
template <endianness_t E>
void basic_ipc_link_t<E>::arm_read_timer()
{
    if (limits_.frame_time_limit.count() <= 0 && limits_.idle_time_limit.count() <= 0 &&
        limits_.share_hold_limit.count() <= 0)
        return;
    const bool in_frame = (!had_frame_ && !limits_.idle_before_first_frame) || reader_.partial();
    // Armed anew once the frame takes its share.
    const bool holding = in_frame && share_.bytes() != 0 && limits_.share_hold_limit.count() > 0;
    const waiting_t want = holding ? waiting_t::holding : in_frame ? waiting_t::frame : waiting_t::idle;
    if (want == waiting_)
        return;
    waiting_ = want;
    auto limit = in_frame ? limits_.frame_time_limit : limits_.idle_time_limit;
    if (holding)
        limit = limit.count() > 0 ? std::min(limit, limits_.share_hold_limit) : limits_.share_hold_limit;
    if (limit.count() <= 0) {
        read_timer_.cancel();
        return;
    }
    read_timer_.expires_after(limit);
    read_timer_.async_wait(wrap([this](const boost::system::error_code& ec) {
        if (!ec)
            fail(std::make_exception_ptr(boost::system::system_error(boost::asio::error::timed_out, "read failed")));
    }));
}

template <endianness_t E>
void basic_ipc_link_t<E>::fail(std::exception_ptr error)
{
    read_timer_.cancel();
    socket_.reset();
    in_flight_.clear();
    pending_.clear();
    queued_ = 0;
    read_paused_ = false;
    reader_.release();
    share_.reset();
    frame_handed_out_ = false;
    invalidate_callbacks();
    delegate_->on_error(error);
}

template class basic_ipc_link_t<endianness_t::host>;
template class basic_ipc_link_t<endianness_t::big>;

}  // namespace ks::util
