// One call per object over the scanning daemon's jobs: scan these bytes (or
// what this reader yields) with these options, and call back once with the
// report and, when a cure was asked for and done, the cured bytes.
#pragma once

#include "clients/ostrav/ostrav.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/optional/optional.hpp>
#include <boost/signals2/signal.hpp>

#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <string>

namespace ks::ostrav {

// A buffer goes to the daemon in pieces of at most this size.
inline constexpr std::size_t scan_piece_size = 32768;

class blob_scanner_t {
public:
    using scan_callback_t =
        std::function<void(std::exception_ptr, zx::ScanReport, boost::optional<std::list<std::string>>)>;

    class scan_task_t;
    using task_handle_t = std::list<scan_task_t>::iterator;

    class scan_task_t final : public ostrav_t::job_delegate_t, public ks::util::callback_wrapper_t {
    public:
        explicit scan_task_t(blob_scanner_t& scanner) : scanner(scanner) {}
        ~scan_task_t() { invalidate_callbacks(); }

        void on_error(std::exception_ptr error) override;

        blob_scanner_t& scanner;
        task_handle_t self;
        ostrav_t::job_handle_t job;
        scan_callback_t callback;
        boost::optional<std::list<std::string>> cured;
    };

    explicit blob_scanner_t(ostrav_t& ostrav) : ostrav_(ostrav) {}
    blob_scanner_t(const blob_scanner_t&) = delete;
    blob_scanner_t& operator=(const blob_scanner_t&) = delete;
    // Open scans end without their callbacks.
    ~blob_scanner_t();

    // The bytes are copied before the call returns.
    task_handle_t scan(boost::asio::const_buffer data, ov::ScanOptions options, scan_callback_t callback);
    task_handle_t scan(std::unique_ptr<ks::util::basic_reader_t<char>> reader, ov::ScanOptions options,
                       scan_callback_t callback);
    // Abandons a scan whose callback has not run; neither it nor the signal will.
    void cancel(task_handle_t task);

    std::size_t pending() const { return tasks_.size(); }

    // Once per finished scan, just before its callback: its error or empty.
    boost::signals2::signal<void(std::exception_ptr)> error_signal;

private:
    task_handle_t start(scan_callback_t callback);
    void request_report(task_handle_t task, const ov::ScanOptions& options);
    void on_report(task_handle_t task, bool cure, zx::ScanReport report);
    void on_data(task_handle_t task, const zx::ScanReport& report, std::string piece, unsigned int due);
    void finish_scan(task_handle_t task, zx::ScanReport report);
    void finish(task_handle_t task, std::exception_ptr error, zx::ScanReport report);

    ostrav_t& ostrav_;
    std::list<scan_task_t> tasks_;
};

}  // namespace ks::ostrav
