// The session of one connection of the rspamd HTTP protocol: reads requests
// one after the other, hands those for "/check" and "/checkv2" to a driver
// and writes its report as JSON; any other target gets 400, a failed check
// 503, a malformed request 400 and the close. Requests on a kept connection
// are answered strictly in order; "Expect: 100-continue" is answered once
// the header is read, and a HEAD request gets the fields without the body.
#pragma once

#include "filters/common/held_bytes.hpp"
#include "filters/rspamd/http_body.hpp"
#include "filters/rspamd/legacy_client.hpp"
#include "filters/rspamd/records.hpp"
#include "foundation/zx/callback_wrapper.hpp"

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace ks::util {
class stream_socket_t;
}

namespace ks::rspamd {

class client_t : private zx::util::callback_wrapper_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        // The session's last act; the owner destroys it inside the call.
        virtual void on_finished() = 0;
    };

    // A Debug line with every written response (rspamd_debug_ipc).
    static bool debug;
    static time_limits_t time_limits;

    // spool_dir is read afresh for every request.
    client_t(delegate_t& owner, std::unique_ptr<ks::util::stream_socket_t> socket, driver_factory_t& factory,
             const boost::filesystem::path& spool_dir, std::string id);
    client_t(const client_t&) = delete;
    client_t& operator=(const client_t&) = delete;
    ~client_t();

    // The JSON documents, compact, members in byte order of their names;
    // text that is not UTF-8 has its bad bytes replaced.
    static std::string report_document(const report_t& report);
    static std::string error_document(const std::string& text, const std::string& domain);

private:
    struct io_t;
    struct outgoing_t;

    void read_request();
    void read_header();
    void on_header(const boost::system::error_code& ec);
    // Reads the body once the request has its share of the entrances'
    // bytes: a request not already whole waits unread for it, and its read
    // limit starts again once it has it.
    void admit_body(bool expects_continue);
    void send_continue();
    void read_body();
    void on_read(const boost::system::error_code& ec);
    void cmd_check(request_t request);
    void on_result(std::exception_ptr error, report_t report);
    void send_error(unsigned status, const std::string& text, const std::string& domain);
    void async_write(unsigned status, std::string body);
    void on_write(const boost::system::error_code& ec, const std::string& written);
    void arm_timer(std::chrono::milliseconds limit, const char* what);
    void arm_timer_at(std::chrono::steady_clock::time_point deadline, const char* what);
    void stop_timer() noexcept;
    void close();
    void log(int level, const std::string& text) const;

    delegate_t* owner_;
    driver_factory_t& factory_;
    const boost::filesystem::path& spool_dir_;
    std::string id_;
    // Socket, read buffer and parser, shared with the operation in flight so
    // that a session ended by a timer does not pull them from under it.
    std::shared_ptr<io_t> io_;
    std::unique_ptr<driver_t> driver_;
    bool keep_alive_ = false;
    bool head_ = false;
    ks::filters::request_admission_t admission_;
};

}  // namespace ks::rspamd
