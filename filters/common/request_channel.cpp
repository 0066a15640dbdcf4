/*
 * Runs a session's reads, writes and waits against a single timer, where each arming replaces the
 * one before. A read is bound by the request deadline and the idle limit, a write by the idle
 * limit alone, a wait by the deadline alone. A completed operation has to stop the timer through
 * cancel_timer(), as complete_read() does first. After close() no read, write or wait may start,
 * since socket and timer are gone.
 */
#include "filters/common/request_channel.hpp"

#include "foundation/log_escape.hpp"
#include "foundation/memory/buffer.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem/operations.hpp>

#include <cstdint>

namespace ks::filters {

// Held by shared_ptr so that a queued expiry can find out through a weak_ptr that the channel has
// closed.
struct request_channel_t::timer_t {
    explicit timer_t(const boost::asio::any_io_executor& executor) : timer(executor) {}
    boost::asio::steady_timer timer;
    // Counts armings and stops: an expiry that was already queued when its
    // operation completed in the same turn carries an older count.
    std::uint64_t generation = 0;
};

// The timer takes its executor from socket_, so socket_ has to stay declared before timer_.
request_channel_t::request_channel_t(std::unique_ptr<ks::util::stream_socket_t> socket,
                                     std::chrono::milliseconds request_time, std::chrono::milliseconds idle_time)
    : socket_(std::move(socket)),
      timer_(std::make_shared<timer_t>(socket_->get_executor())),
      request_time_(request_time),
      idle_time_(idle_time),
      request_deadline_(std::chrono::steady_clock::now() + request_time)
{}

request_channel_t::~request_channel_t() = default;

zx::util::scoped_fd_t request_channel_t::open_body_file(const boost::filesystem::path& spool_dir, const std::string& id,
                                                        const char* separator, const log_t& log)
{
    // unique_path() replaces each percent sign with a random hexadecimal digit, so id "ab" may
    // give "ab-3f07.eml".
    const auto path = spool_dir / boost::filesystem::unique_path(id + "-%%%%.eml");
    boost::system::error_code ec;
    zx::util::scoped_fd_t file = ks::memory::create_temp_file(path, ec);
    if (ec || !file) {
        log(4, "Unable dump message to " + ks::util::quoted_path(path.string()) + separator + ec.message());
        return zx::util::scoped_fd_t();
    }
    log(0, "Message will be dumped to: " + ks::util::quoted_path(path.string()));
    return file;
}

void request_channel_t::arm(std::chrono::steady_clock::time_point deadline, std::function<void()> expired)
{
    // The handler keeps the count of its own arming. If it was armed as 4 and cancel_timer() moves
    // the count to 5, a late expiry still carries 4 and does nothing.
    const std::uint64_t generation = ++timer_->generation;
    timer_->timer.expires_at(deadline);
    timer_->timer.async_wait([expired = std::move(expired), timer = std::weak_ptr<timer_t>(timer_),
                              generation](const boost::system::error_code& ec) {
        const auto alive = timer.lock();
        if (!ec && alive && alive->generation == generation)
            expired();
    });
}

void request_channel_t::read(io_completion_t done, std::function<void()> expired)
{
    // With 5 s left of the request and an idle limit of 30 s, the read expires after 5 s.
    arm(std::min(request_deadline_, std::chrono::steady_clock::now() + idle_time_), std::move(expired));
    socket_->async_read_some(
        ks::util::buffer_sequence_t<boost::asio::mutable_buffer>{boost::asio::buffer(buffer_.data(), buffer_.size())},
        std::move(done));
}

void request_channel_t::write_some(const char* data, std::size_t size, io_completion_t done,
                                   std::function<void()> expired)
{
    arm(std::chrono::steady_clock::now() + idle_time_, std::move(expired));
    socket_->async_write_some(ks::util::buffer_sequence_t<boost::asio::const_buffer>{boost::asio::buffer(data, size)},
                              std::move(done));
}

void request_channel_t::cancel_timer() noexcept
{
    // Stays callable after close(), which leaves timer_ null.
    if (timer_) {
        ++timer_->generation;
        timer_->timer.cancel();
    }
}

void request_channel_t::close() noexcept
{
    timer_.reset();
    socket_.reset();
}

}  // namespace ks::filters
