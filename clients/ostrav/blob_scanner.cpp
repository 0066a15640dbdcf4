/*
 * Runs each scan as a task in a list, tied to one job of the daemon's client. A scan creates the
 * job, supplies its data and asks for the report; if a cure was requested and done, the cured
 * bytes are fetched in pieces before the result is delivered. Success and failure meet in finish.
 * Handles are list iterators, so other scans leave them valid, but a handle is dead once its own
 * scan has finished or been cancelled.
 */
#include "clients/ostrav/blob_scanner.hpp"

#include <algorithm>

namespace ks::ostrav {

blob_scanner_t::~blob_scanner_t()
{
    // The jobs go with the tasks; reset keeps the client from waiting for them.
    for (auto& task : tasks_)
        ostrav_.reset(task.job);
}

blob_scanner_t::task_handle_t blob_scanner_t::start(scan_callback_t callback)
{
    tasks_.emplace_back(*this);
    auto task = std::prev(tasks_.end());
    task->self = task;
    try {
        task->job = ostrav_.create_job(&*task);
    } catch (...) {
        // Without a job the task is removed again, and the caller gets the exception instead of a
        // callback.
        tasks_.erase(task);
        throw;
    }
    task->callback = std::move(callback);
    return task;
}

blob_scanner_t::task_handle_t blob_scanner_t::scan(boost::asio::const_buffer data, ov::ScanOptions options,
                                                   scan_callback_t callback)
{
    auto task = start(std::move(callback));
    const char* bytes = static_cast<const char*>(data.data());
    std::size_t left = data.size();
    // The job always carries at least one DATA_CHUNK, empty for an empty buffer.
    do {
        // 70000 bytes go as 32768, 32768 and 4464; 65536 bytes go as two pieces with no empty one
        // after them.
        const std::size_t n = std::min(left, scan_piece_size);
        ostrav_.add_chunk(task->job, std::string(bytes, n));
        bytes += n;
        left -= n;
    } while (left > 0);
    request_report(task, options);
    return task;
}

blob_scanner_t::task_handle_t blob_scanner_t::scan(std::unique_ptr<ks::util::basic_reader_t<char>> reader,
                                                   ov::ScanOptions options, scan_callback_t callback)
{
    auto task = start(std::move(callback));
    ostrav_.set_reader(task->job, std::move(reader));
    request_report(task, options);
    return task;
}

void blob_scanner_t::request_report(task_handle_t task, const ov::ScanOptions& options)
{
    const bool cure = options.cure();
    ostrav_.scan(task->job, options,
                 task->wrap([this, task, cure](zx::ScanReport report) { on_report(task, cure, std::move(report)); }));
}

void blob_scanner_t::cancel(task_handle_t task)
{
    ostrav_.reset(task->job);
    tasks_.erase(task);
}

void blob_scanner_t::on_report(task_handle_t task, bool cure, zx::ScanReport report)
{
    if (!cure || !report.cured())
        return finish_scan(task, std::move(report));
    // Set before any piece arrives, so that a cure that leaves no bytes still gives the callback a
    // list, though an empty one.
    task->cured.emplace();
    ostrav_.get_data(task->job, task->wrap([this, task, report](std::string piece, unsigned int due) {
        on_data(task, report, std::move(piece), due);
    }));
}

void blob_scanner_t::on_data(task_handle_t task, const zx::ScanReport& report, std::string piece, unsigned int due)
{
    if (!piece.empty())
        task->cured->push_back(std::move(piece));
    // finish_scan takes its own copy of the report, since this one lives in the callback that
    // resetting the job may release.
    if (due == 0)
        finish_scan(task, report);
}

void blob_scanner_t::finish_scan(task_handle_t task, zx::ScanReport report)
{
    ostrav_.reset(task->job);
    finish(task, nullptr, std::move(report));
}

void blob_scanner_t::scan_task_t::on_error(std::exception_ptr error)
{
    scanner.finish(self, std::move(error), zx::ScanReport());
}

void blob_scanner_t::finish(task_handle_t task, std::exception_ptr error, zx::ScanReport report)
{
    // Taken out before erase destroys the task. The erase comes before the signal and the
    // callback, so pending() no longer counts this scan when they run.
    auto callback = std::move(task->callback);
    auto cured = std::move(task->cured);
    tasks_.erase(task);
    error_signal(error);
    if (callback)
        callback(std::move(error), std::move(report), std::move(cured));
}

}  // namespace ks::ostrav
