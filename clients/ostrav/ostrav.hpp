// The job layer of the scanning daemon's client: one link, obtained on
// demand; jobs numbered with 32-bit ids; object data streamed in DATA_CHUNKs
// under the window the daemon grants; answers routed to their job; every job
// failed when the link breaks; the link dropped after a quiet spell.
#pragma once

#include "clients/ostrav/ipc.hpp"
#include "foundation/guarded_timer.hpp"

#include "foundation/basic_reader.hpp"
#include "foundation/callback_wrapper.hpp"

#include "ostrav_client_ipc.pb.h"
#include "scan_report.pb.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

namespace ks::ostrav {

// Whether the report or any report nested in it lists a threat.
bool has_threats(const zx::ScanReport& report);

// The link closes this long after its last job ended.
inline constexpr std::chrono::seconds idle_timeout{180};
// A DATA_CHUNK read from a reader is never larger.
inline constexpr std::size_t reader_chunk_size = 32768;

class ostrav_t final : private ipc_t::delegate_t, public ks::util::callback_wrapper_t {
public:
    class job_delegate_t {
    public:
        // The job failed (ALARM, or the link was lost) and is gone already.
        virtual void on_error(std::exception_ptr error) = 0;

    protected:
        ~job_delegate_t() = default;
    };

    class link_provider_t {
    public:
        virtual ~link_provider_t() = default;
        // Calls the function once with an error or a connected socket.
        virtual void get_ostrav_link(
            std::function<void(std::exception_ptr, std::unique_ptr<ks::util::stream_socket_t>)> callback) = 0;
    };

    struct job_t {
        job_delegate_t* delegate;
        std::list<std::string> chunks;
        std::unique_ptr<ks::util::basic_reader_t<char>> reader;
        ov::ScanOptions options;
        std::function<void(zx::ScanReport)> on_report;
        std::function<void(std::string, unsigned int)> on_data;
        std::uint64_t due = 0;
        bool failing = false;  // its link dropped; it is being told
        bool queued = false;   // on the send queue (at most once)
    };
    using job_map_t = std::map<std::uint32_t, job_t>;
    using job_handle_t = job_map_t::iterator;

    ostrav_t(boost::asio::io_context& io, zx::Application origin, link_provider_t* provider);
    ostrav_t(const ostrav_t&) = delete;
    ostrav_t& operator=(const ostrav_t&) = delete;
    // Jobs are dropped without a word to their delegates.
    ~ostrav_t() override;

    // Throws std::runtime_error "Job serial number overflow".
    job_handle_t create_job(job_delegate_t* delegate);
    void add_chunk(job_handle_t job, std::string data);
    void set_reader(job_handle_t job, std::unique_ptr<ks::util::basic_reader_t<char>> reader);
    void scan(job_handle_t job, const ov::ScanOptions& options, std::function<void(zx::ScanReport)> handler);
    // The handler gets each piece and the bytes still due after it.
    void get_data(job_handle_t job, std::function<void(std::string, unsigned int)> handler);
    // Ends the job; none of its handlers is called afterwards.
    void reset(job_handle_t job);

    bool linked() const { return ipc_ != nullptr; }
    std::size_t jobs() const { return jobs_.size(); }
    std::int32_t window() const { return window_; }
    // For tests; the daemon keeps the default.
    void set_idle_timeout(std::chrono::steady_clock::duration timeout) { idle_timeout_ = timeout; }

private:
    std::uint32_t next_job_id();
    void obtain_ostrav_ipc();
    void on_link_obtained(std::exception_ptr error, std::unique_ptr<ks::util::stream_socket_t> socket);
    void send_pending();
    void enqueue(std::uint32_t id, job_t& job);
    void forget(job_handle_t job);
    void send_requests(std::uint32_t id, job_t& job);
    void drop_link(std::exception_ptr error);
    void on_protocol_violation(const std::string& text);
    void start_idle_timer();
    void on_idle_timer(const boost::system::error_code& ec);

    void on_scan_response(std::uint32_t job_id, zx::ScanReport&& report) override;
    void on_get_data_response(std::uint32_t job_id, std::uint64_t data_size) override;
    void on_data_chunk(std::uint32_t job_id, std::string&& data) override;
    void on_alarm(std::uint32_t job_id, zx::Error&& error) override;
    void on_adjust_window(std::int32_t window_change) override;
    void on_error(std::exception_ptr error) override;

    boost::asio::io_context& io_;
    ks::util::guarded_timer_t idle_timer_;
    zx::Application origin_;
    link_provider_t* provider_;
    std::unique_ptr<ipc_t> ipc_;
    job_map_t jobs_;
    std::uint32_t counter_ = 0;
    std::int32_t window_ = 0;
    std::list<std::uint32_t> send_queue_;
    bool connecting_ = false;
    bool asking_provider_ = false;
    std::chrono::steady_clock::duration idle_timeout_ = idle_timeout;
};

}  // namespace ks::ostrav
