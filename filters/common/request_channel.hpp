// The connection of a spamd or rspamd text-protocol session: the socket, the
// read buffer, the body file, and the time limits every read and write runs
// under (the whole request, and the silence allowed within it). The session
// keeps the protocol, the driver and the log lines.
#pragma once

#include "filters/common/log_text.hpp"
#include "foundation/stream_socket.hpp"
#include "foundation/zx/scoped_fd.hpp"

#include <boost/asio/error.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace ks::filters {

class request_channel_t {
public:
    // Every session's one read takes at most this many bytes.
    static constexpr std::size_t read_buffer_size = 16384;

    using log_t = std::function<void(int level, const std::string& text)>;
    using io_completion_t = ks::util::stream_socket_t::io_completion_t;

    // The whole request must arrive within request_time from now; a read or
    // a write waits at most idle_time for progress.
    request_channel_t(std::unique_ptr<ks::util::stream_socket_t> socket, std::chrono::milliseconds request_time,
                      std::chrono::milliseconds idle_time);
    ~request_channel_t();
    request_channel_t(const request_channel_t&) = delete;
    request_channel_t& operator=(const request_channel_t&) = delete;

    // An unnamed file in spool_dir for the body (id + "-" four random digits
    // ".eml"), with its Debug line; on failure the Error line "Unable dump
    // message to " path separator message, and an empty descriptor.
    static zx::util::scoped_fd_t open_body_file(const boost::filesystem::path& spool_dir, const std::string& id,
                                                const char* separator, const log_t& log);

    // One read into the buffer; done gets its completion, or expired runs
    // when the limit passes first. Both come wrapped by the session, so that
    // neither runs once it is gone.
    void read(io_completion_t done, std::function<void()> expired);
    // One write-some of [data, data + size), under the idle limit.
    void write_some(const char* data, std::size_t size, io_completion_t done, std::function<void()> expired);
    const char* buffer() const noexcept { return buffer_.data(); }

    // A read's completion, the same for both text-protocol sessions: the end
    // of the stream completes the request, another error closes without a
    // reply, bytes go to the parser (traced when trace is set) and a complete
    // request to dispatch, else the next read. A std::exception from any of
    // them (the parser, dispatch, the driver) is logged and goes to refuse.
    // Each handler may end the session: nothing of it is touched after them.
    template <class Parser, class Dispatch, class ReadMore, class Close, class Refuse>
    void complete_read(const boost::system::error_code& ec, std::size_t size, bool trace, Parser& parser,
                       const log_t& log, Dispatch&& dispatch, ReadMore&& read_more, Close&& close, Refuse&& refuse)
    {
        cancel_timer();
        try {
            if (ec == boost::asio::error::eof) {
                log(1, "end of stream");
                dispatch(parser.finish());
                return;
            }
            if (ec) {
                log(1, "read: " + ec.message());
                close();
                return;
            }
            if (trace)
                log(0, "request:\n" + printable(std::string_view(buffer_.data(), size)));
            parser.parse(buffer_.data(), size);
            if (parser.is_complete())
                dispatch(parser.take_request());
            else
                read_more();
        } catch (const std::exception& e) {
            log(1, "cannot parse request: " + printable_line(e.what()));
            refuse();
        }
    }

    // The whole-request limit starts again from now: for a request that
    // waited unread for its share of the entrances' bytes.
    void restart_request_time() noexcept { request_deadline_ = std::chrono::steady_clock::now() + request_time_; }
    // While a request waits unread for its share: expired runs when what is
    // left of its whole-request limit passes first (wrapped by the session).
    void wait(std::function<void()> expired) { arm(request_deadline_, std::move(expired)); }

    // Stops the limit of the operation that completed, also when its expiry
    // is already on its way in the same turn.
    void cancel_timer() noexcept;
    // Releases the timer and the socket, which closes the connection.
    void close() noexcept;

private:
    struct timer_t;

    void arm(std::chrono::steady_clock::time_point deadline, std::function<void()> expired);

    std::unique_ptr<ks::util::stream_socket_t> socket_;
    std::shared_ptr<timer_t> timer_;
    std::chrono::milliseconds request_time_;
    std::chrono::milliseconds idle_time_;
    std::chrono::steady_clock::time_point request_deadline_;
    std::array<char, read_buffer_size> buffer_{};
};

}  // namespace ks::filters
