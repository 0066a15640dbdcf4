/*
 * Keeps spam requests as numbered jobs in a map until an answer, a cancel or a link failure
 * removes them. A job started while the link is up is sent at once; otherwise it waits in the map
 * while a single link request is under way, and the link's arrival sends all that wait. Answers
 * find their callback by serial. A timer armed with the link closes it when a check finds no jobs,
 * and the next job asks for a new one.
 */
#include "clients/antispam/antispam.hpp"

#include "foundation/job_serial.hpp"
#include "foundation/zx/error.hpp"

#include "error.pb.h"

#include <boost/system/system_error.hpp>

namespace ks::antispam {

antispam_t::antispam_t(boost::asio::io_context& io, link_provider_t* provider) : idle_timer_(io), provider_(provider) {}

antispam_t::~antispam_t()
{
    // The wrapped link and timer callbacks capture this, so they are invalidated before the
    // members go away.
    invalidate_callbacks();
}

std::uint32_t antispam_t::next_job_id()
{
    return ks::util::next_free_serial(jobs_, counter_);
}

std::uint32_t antispam_t::start(job_t job)
{
    const std::uint32_t serial = next_job_id();
    // The job is stored before a link is asked for, because on_link_obtained sends what it finds
    // in the map, even if the provider answers at once.
    const auto& stored = jobs_.emplace(serial, std::move(job)).first->second;
    if (ipc_)
        send_job(serial, stored);
    else
        obtain_antispam_ipc();
    return serial;
}

std::uint32_t antispam_t::get_spam_report(const ase::ProtocolInfo& info, const char* data, std::size_t size,
                                          spam_callback_t callback)
{
    std::list<std::string> pieces;
    // The body runs at least once, so an empty message still yields one empty piece. 70000 bytes
    // become pieces of 32768, 32768 and 4464.
    do {
        const std::size_t n = std::min(size, upload_chunk_size);
        pieces.emplace_back(data, n);
        data += n;
        size -= n;
    } while (size > 0);
    return start(job_t{info, std::move(pieces), std::move(callback)});
}

void antispam_t::get_spam_report_of_buffer(boost::asio::const_buffer buffer, spam_callback_t callback)
{
    get_spam_report(ase::ProtocolInfo(), static_cast<const char*>(buffer.data()), buffer.size(), std::move(callback));
}

std::uint32_t antispam_t::get_spam_report_of_file(const ase::ProtocolInfo& info,
                                                  std::shared_ptr<const zx::util::scoped_fd_t> fd,
                                                  std::size_t file_start, std::size_t file_end,
                                                  spam_callback_t callback)
{
    return start(job_t{info, file_t{std::move(fd), file_start, file_end}, std::move(callback)});
}

void antispam_t::cancel(std::uint32_t serial)
{
    // The engine is not told. Its late answer finds no job under the serial and is dropped.
    jobs_.erase(serial);
}

void antispam_t::send_job(std::uint32_t serial, const job_t& job)
{
    if (const auto* file = boost::get<file_t>(&job.data)) {
        ipc_->send_upload_file(serial, file->fd, file->file_start, file->file_end);
    } else {
        for (const auto& piece : boost::get<std::list<std::string>>(job.data))
            ipc_->send_upload_chunk(serial, piece);
    }
    // The request goes last, once the data under the same serial has been sent. It carries no
    // inline message for that reason.
    ipc_->send_get_spam_report_request(serial, job.info, boost::none);
}

void antispam_t::obtain_antispam_ipc()
{
    if (connecting_)
        return;
    // Set before the provider is called: if it answers synchronously, on_link_obtained clears the
    // flag, and setting it afterwards would block later link requests.
    connecting_ = true;
    provider_->get_antispam_link(
        wrap([this](std::exception_ptr error, std::unique_ptr<boost::asio::local::stream_protocol::socket> socket) {
            on_link_obtained(std::move(error), std::move(socket));
        }));
}

void antispam_t::on_link_obtained(std::exception_ptr error,
                                  std::unique_ptr<boost::asio::local::stream_protocol::socket> socket)
{
    connecting_ = false;
    // A missing socket without an error is made a failure, so the code below can dereference it.
    if (!error && !socket)
        error = std::make_exception_ptr(std::runtime_error("no link to the anti-spam engine"));
    if (error)
        return fail_all(std::move(error));
    ipc_ = std::make_unique<ipc_t>(std::move(*socket), static_cast<ipc_t::delegate_t*>(this));
    start_idle_timer();
    for (const auto& [serial, job] : jobs_)
        send_job(serial, job);
}

void antispam_t::fail_all(std::exception_ptr error)
{
    error_signal(error);
    ipc_.reset();
    // The jobs are taken out and the link dropped before any callback runs. A callback may
    // therefore start a new job, which lands in the emptied map and asks for a new link instead of
    // failing with this error.
    auto failed = std::move(jobs_);
    jobs_.clear();
    for (auto& [serial, job] : failed)
        job.callback(error, zx::SpamReport());
}

void antispam_t::start_idle_timer()
{
    idle_timer_.arm(idle_period_, wrap([this](const boost::system::error_code& ec) { on_idle_timer(ec); }));
}

void antispam_t::on_idle_timer(const boost::system::error_code& ec)
{
    if (ec)
        throw boost::system::system_error(ec, "Antispam: idle timer");
    // The check looks at this moment, not at activity since the last one. With the default 180 s,
    // a link whose last job ends just after a check stays open for almost another period.
    if (jobs_.empty()) {
        ipc_.reset();
        return;
    }
    start_idle_timer();
}

void antispam_t::on_spam_report(std::uint32_t serial, zx::SpamReport&& report)
{
    const auto job = jobs_.find(serial);
    if (job == jobs_.end())
        return;
    // The callback is moved out and the job erased first, so the callback can start or cancel jobs
    // without touching this entry.
    auto callback = std::move(job->second.callback);
    jobs_.erase(job);
    error_signal(nullptr);
    callback(nullptr, std::move(report));
}

void antispam_t::on_spam_error(std::uint32_t serial, zx::Error&& error)
{
    const auto job = jobs_.find(serial);
    if (job == jobs_.end())
        return;
    auto callback = std::move(job->second.callback);
    jobs_.erase(job);
    // This fails one job and leaves the link up, unlike on_error; the signal and the callback
    // share the same exception.
    const auto e = cf_make_proto_exception(error);
    error_signal(e);
    callback(e, zx::SpamReport());
}

void antispam_t::on_error(std::exception_ptr error)
{
    fail_all(std::move(error));
}

}  // namespace ks::antispam
