// The anti-spam engine's client: a spam verdict on a message given as bytes
// or as a byte range of an open file whose descriptor is passed to the engine.
// One link obtained on demand; every answer and every link failure also goes
// to the error signal, which the state reporter follows.
#pragma once

#include "clients/antispam/ipc.hpp"
#include "foundation/guarded_timer.hpp"

#include "foundation/zx/callback_wrapper.hpp"
#include "foundation/zx/scoped_fd.hpp"

#include "protocol_info.pb.h"
#include "spam_report.pb.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/variant.hpp>

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

namespace ks::antispam {

// The link is looked at this often and closed when nothing is pending.
inline constexpr std::chrono::seconds idle_period{180};
// A message in memory goes to the engine in pieces of at most this size.
inline constexpr std::size_t upload_chunk_size = 32768;

class antispam_t final : private ipc_t::delegate_t, public zx::util::callback_wrapper_t {
public:
    using spam_callback_t = std::function<void(std::exception_ptr, zx::SpamReport)>;

    class link_provider_t {
    public:
        virtual ~link_provider_t() = default;
        virtual void get_antispam_link(
            std::function<void(std::exception_ptr, std::unique_ptr<boost::asio::local::stream_protocol::socket>)>
                callback) = 0;
    };

    struct file_t {
        std::shared_ptr<const zx::util::scoped_fd_t> fd;
        std::size_t file_start;
        std::size_t file_end;
    };
    struct job_t {
        ase::ProtocolInfo info;
        boost::variant<file_t, std::list<std::string>> data;
        spam_callback_t callback;
    };

    antispam_t(boost::asio::io_context& io, link_provider_t* provider);
    antispam_t(const antispam_t&) = delete;
    antispam_t& operator=(const antispam_t&) = delete;
    // Jobs are dropped without their completions.
    ~antispam_t() override;

    // The bytes are copied before the call returns. Throws std::runtime_error
    // "Job serial number overflow".
    std::uint32_t get_spam_report(const ase::ProtocolInfo& info, const char* data, std::size_t size,
                                  spam_callback_t callback);
    void get_spam_report_of_buffer(boost::asio::const_buffer buffer, spam_callback_t callback);
    // The engine gets its own copy of the descriptor and the offsets as given.
    std::uint32_t get_spam_report_of_file(const ase::ProtocolInfo& info,
                                          std::shared_ptr<const zx::util::scoped_fd_t> fd, std::size_t file_start,
                                          std::size_t file_end, spam_callback_t callback);
    // Forgets the job; its completion is never called.
    void cancel(std::uint32_t serial);

    bool linked() const { return ipc_ != nullptr; }
    std::size_t pending() const { return jobs_.size(); }
    void set_idle_period(std::chrono::steady_clock::duration period) { idle_period_ = period; }

    boost::signals2::signal<void(std::exception_ptr)> error_signal;

private:
    std::uint32_t next_job_id();
    std::uint32_t start(job_t job);
    void send_job(std::uint32_t serial, const job_t& job);
    void obtain_antispam_ipc();
    void on_link_obtained(std::exception_ptr error,
                          std::unique_ptr<boost::asio::local::stream_protocol::socket> socket);
    void fail_all(std::exception_ptr error);
    void start_idle_timer();
    void on_idle_timer(const boost::system::error_code& ec);

    void on_spam_report(std::uint32_t serial, zx::SpamReport&& report) override;
    void on_spam_error(std::uint32_t serial, zx::Error&& error) override;
    void on_error(std::exception_ptr error) override;

    ks::util::guarded_timer_t idle_timer_;
    link_provider_t* provider_;
    std::unique_ptr<ipc_t> ipc_;
    std::map<std::uint32_t, job_t> jobs_;
    std::uint32_t counter_ = 0;
    bool connecting_ = false;
    std::chrono::steady_clock::duration idle_period_ = idle_period;
};

}  // namespace ks::antispam
