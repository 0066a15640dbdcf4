// The spamd session of one connection: reads one request through the parser,
// asks a driver for the verdict and writes the reply in the form of the
// request's protocol version, then closes. Every read, write and the whole
// request run under time limits.
#pragma once

#include "filters/common/held_bytes.hpp"
#include "filters/common/request_channel.hpp"
#include "filters/spamd/driver.hpp"
#include "filters/spamd/limits.hpp"
#include "filters/spamd/request_parser.hpp"
#include "foundation/zx/callback_wrapper.hpp"

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <variant>

namespace ks::util {
class stream_socket_t;
}

namespace ks::spamd {

class client_t : private zx::util::callback_wrapper_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        // The session's last act; the owner destroys it inside the call.
        virtual void on_finished() = 0;
    };

    struct time_limits_t {
        std::chrono::milliseconds request = limits::request_time;
        std::chrono::milliseconds idle = limits::idle_time;
    };

    // Debug lines with the raw requests and replies (spamd_debug_ipc).
    static bool debug;
    // Process-wide; tests shorten them.
    static time_limits_t time_limits;

    // Prepares the body file in spool_dir and starts reading.
    client_t(delegate_t& owner, std::unique_ptr<ks::util::stream_socket_t> socket, driver_factory_t& factory,
             const boost::filesystem::path& spool_dir, std::string id);
    client_t(const client_t&) = delete;
    client_t& operator=(const client_t&) = delete;
    ~client_t();

    // Reply builders.
    static std::string status_line(int code, const std::string& text);
    static std::string spam_line(const spam_status_t& status, bool yes_no = false);
    static std::string make_report_reply(std::uint32_t version, const std::string& line, const std::string& text);
    static std::string make_body_reply(std::uint32_t version, const spam_status_t& status, const std::string& text);
    // The message's header section, up to and including its first blank
    // line, whatever line ends it uses; the whole text when it has none.
    static std::string header_section(const std::string& message);
    // A number as printf's %g writes it.
    static std::string number_text(double value);

private:
    using handler_t = void (client_t::*)(request_t);

    void async_read();
    // The next read, once the request has its share of the entrances'
    // bytes; a request whose header section is complete waits unread for it.
    void read_on();
    // The bytes the request and its answer may hold, for a body of that
    // size (its bound, or what a complete request carries).
    std::size_t request_cost(std::size_t body) const noexcept;
    void on_read(const boost::system::error_code& ec, std::size_t size);
    void dispatch(request_t request);
    void run_report(request_t request);
    void run_process(request_t request);
    void cmd_ping(request_t);
    void cmd_tell(request_t);
    void cmd_skip(request_t);
    void on_driver(std::uint32_t command, std::uint32_t version, std::exception_ptr error, spam_status_t status,
                   std::string text);
    void send_error(std::exception_ptr error);
    void send_response();
    void async_write(std::size_t offset);
    void on_write(std::size_t offset, const boost::system::error_code& ec, std::size_t size);
    std::function<void()> expiry(const char* what);
    void close();
    void log(int level, const std::string& text) const;

    delegate_t* owner_;
    ks::filters::request_channel_t channel_;
    driver_factory_t& factory_;
    std::string id_;
    request_parser_t parser_;
    std::variant<std::unique_ptr<process_driver_t>, std::unique_ptr<report_driver_t>> driver_;
    std::string response_;
    // Last: given back as the session goes, after the answer.
    ks::filters::request_admission_t admission_;
};

}  // namespace ks::spamd
