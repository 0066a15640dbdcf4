// The threat scanner of the threat-category conditions: one scanning-daemon job
// per message part, all started at once; reports each part as it is answered
// and, at the end, whether every job succeeded.
#pragma once

#include "rules/engine/match.hpp"
#include "rules/mime/message.hpp"

#include "clients/ostrav/blob_scanner.hpp"
#include "foundation/callback_wrapper.hpp"

#include "ostrav_client_ipc.pb.h"
#include "scan_report.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include <list>
#include <memory>
#include <string>

namespace ks::legacy::scan {

class scanner_t : public ks::util::callback_wrapper_t {
public:
    struct part_result_t {
        mime::entity_ptr part;
        boost::optional<zx::ScanReport> report;
        boost::optional<std::string> cured_content;
    };

    class callback_t {
    public:
        virtual ~callback_t() = default;
        // May stop the scanner and release its owner.
        virtual void on_part_scanned(const part_result_t& result) = 0;
        virtual void on_finished(const boost::system::error_code& error) = 0;
    };

    scanner_t(boost::asio::io_context& io, ks::ostrav::blob_scanner_t& scanner, const ov::ScanOptions& options);
    scanner_t(const scanner_t&) = delete;
    scanner_t& operator=(const scanner_t&) = delete;
    ~scanner_t();

    // Parts with an empty body are passed over; true when some part is pending.
    bool prepare(const std::list<mime::entity_ptr>& parts);
    void scan(callback_t* callback);
    // Cancels the outstanding jobs at the daemon; nothing is reported after.
    void stop();

    std::size_t jobs() const { return jobs_.size(); }

private:
    using job_list_t = std::list<ks::ostrav::blob_scanner_t::task_handle_t>;

    void on_job(job_list_t::iterator job, const mime::entity_ptr& part, const std::exception_ptr& error,
                zx::ScanReport report, boost::optional<std::list<std::string>> data);
    void cancel_remaining();

    boost::asio::io_context& io_;
    ks::ostrav::blob_scanner_t& scanner_;
    ov::ScanOptions options_;
    std::list<mime::entity_ptr> pending_;
    job_list_t jobs_;
    callback_t* callback_ = nullptr;
    std::shared_ptr<bool> running_ = std::make_shared<bool>(false);
    bool failed_ = false;
    std::shared_ptr<scanner_t*> self_ = std::make_shared<scanner_t*>(this);
};

}  // namespace ks::legacy::scan
