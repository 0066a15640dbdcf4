// The session of one connection of the rspamd text protocol: one request,
// read through the legacy parser, answered with the driver's report as
// status, metric, action and symbol lines; then the connection closes. Every
// failure is logged and ends the connection without an answer.
#pragma once

#include "filters/common/held_bytes.hpp"
#include "filters/common/request_channel.hpp"
#include "filters/rspamd/legacy_request_parser.hpp"
#include "filters/rspamd/limits.hpp"
#include "filters/rspamd/records.hpp"
#include "foundation/zx/callback_wrapper.hpp"

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <string>

namespace ks::util {
class stream_socket_t;
}

namespace ks::rspamd {

struct time_limits_t {
    std::chrono::milliseconds request = limits::request_time;
    std::chrono::milliseconds idle = limits::idle_time;
};

class legacy_client_t : private zx::util::callback_wrapper_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        // The session's last act; the owner destroys it inside the call.
        virtual void on_finished() = 0;
    };

    // Debug lines with the raw requests and replies (rspamd_debug_ipc).
    static bool debug;
    static time_limits_t time_limits;

    legacy_client_t(delegate_t& owner, std::unique_ptr<ks::util::stream_socket_t> socket, driver_factory_t& factory,
                    const boost::filesystem::path& spool_dir, std::string id);
    legacy_client_t(const legacy_client_t&) = delete;
    legacy_client_t& operator=(const legacy_client_t&) = delete;
    ~legacy_client_t();

    // The whole answer for a report.
    static std::string make_reply(const report_t& report);
    // Fixed point with two decimals, classic locale.
    static std::string number_text(double value);

private:
    void async_read();
    // The next read, once the request has its share of the entrances' bytes.
    void read_on();
    static std::size_t request_cost(std::size_t body) noexcept;
    void on_read(const boost::system::error_code& ec, std::size_t size);
    void process_request(request_t request);
    void on_result(std::exception_ptr error, report_t report);
    void async_write(std::string reply);
    void write_some(std::shared_ptr<std::string> reply, std::size_t offset);
    void on_write(const std::string& reply, const boost::system::error_code& ec);
    std::function<void()> expiry(const char* what);
    void close();
    void log(int level, const std::string& text) const;

    delegate_t* owner_;
    ks::filters::request_channel_t channel_;
    driver_factory_t& factory_;
    std::string id_;
    legacy_request_parser_t parser_;
    std::unique_ptr<driver_t> driver_;
    // Last: given back as the session goes, after the answer.
    ks::filters::request_admission_t admission_;
};

}  // namespace ks::rspamd
