#include "rules/scan/threat_scanner.hpp"

#include "foundation/zx/error.hpp"
#include "foundation/zx/log.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>

namespace ks::legacy::scan {

scanner_t::scanner_t(boost::asio::io_context& io, ks::ostrav::blob_scanner_t& scanner, const ov::ScanOptions& options)
    : io_(io), scanner_(scanner), options_(options)
{}

scanner_t::~scanner_t()
{
    *running_ = false;
    *self_ = nullptr;
    invalidate_callbacks();
}

bool scanner_t::prepare(const std::list<mime::entity_ptr>& parts)
{
    for (const auto& part : parts)
        if (!part->body_empty())
            pending_.push_back(part);
    return !pending_.empty();
}

void scanner_t::scan(callback_t* callback)
{
    callback_ = callback;
    *running_ = true;
    for (const auto& part : pending_) {
        const std::string body = part->decoded_body();
        jobs_.emplace_back();
        const auto job = std::prev(jobs_.end());
        try {
            // The blob scanner copies the bytes before it returns.
            *job = scanner_.scan(boost::asio::buffer(body), options_,
                                 wrap([this, job, part](std::exception_ptr error, zx::ScanReport report,
                                                        boost::optional<std::list<std::string>> data) {
                                     on_job(job, part, error, std::move(report), std::move(data));
                                 }));
        } catch (...) {
            jobs_.erase(job);
            throw;
        }
    }
}

void scanner_t::on_job(job_list_t::iterator job, const mime::entity_ptr& part, const std::exception_ptr& error,
                       zx::ScanReport report, boost::optional<std::list<std::string>> data)
{
    jobs_.erase(job);
    if (failed_)
        return;
    if (!error) {
        part_result_t result{part, std::move(report), boost::none};
        if (data) {
            std::string cured;
            for (const auto& piece : *data)
                cured += piece;
            result.cured_content = std::move(cured);
        }
        // The callback may stop this scanner and release it: only the shared
        // flag tells whether it is still alive and running.
        const auto running = running_;
        callback_->on_part_scanned(result);
        if (*running && jobs_.empty())
            callback_->on_finished({});
        return;
    }
    failed_ = true;
    // A dropped link fails every job from one loop of the client's: the other
    // jobs are reset once that is over, from the event loop.
    if (!jobs_.empty())
        boost::asio::post(io_, [self = self_]() {
            if (*self)
                (*self)->cancel_remaining();
        });
    callback_->on_finished(cf_error_code_of_ptr(error));
}

void scanner_t::cancel_remaining()
{
    for (const auto& job : jobs_)
        scanner_.cancel(job);
    jobs_.clear();
}

void scanner_t::stop()
{
    if (!callback_)
        return;
    if (zx::util::get_log_level() <= zx::util::log_level_t::debug)
        zx::util::log(zx::util::log_level_t::debug, std::string("Threats scanner (") + "stop" + "): " + "stopping " +
                                                        std::to_string(jobs_.size()) + " jobs");
    if (failed_) {
        // Possibly inside the client's failing of a dropped link's jobs.
        if (!jobs_.empty())
            boost::asio::post(io_, [self = self_]() {
                if (*self)
                    (*self)->cancel_remaining();
            });
    } else {
        cancel_remaining();
    }
    pending_.clear();
    callback_ = nullptr;
    *running_ = false;
}

}  // namespace ks::legacy::scan
