/*
 * Runs scan and data jobs over one shared link and sends their data only as far as the peer's
 * window allows. New jobs enter jobs_, and a link is requested if none is up. Jobs with data wait
 * in send_queue_, which send_pending works from the front: one job's data to its end, then its
 * requests. A new link starts with window 0, so queued data moves only once on_adjust_window
 * grants some. Answers find their job by id and call its stored handler, while link failures and
 * protocol violations meet in drop_link, which fails the jobs present.
 */
#include "clients/ostrav/ostrav.hpp"

#include "foundation/job_serial.hpp"
#include "foundation/stream_socket.hpp"
#include "foundation/zx/error.hpp"
#include "foundation/zx/log.hpp"

#include "error.pb.h"

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace ks::ostrav {

// Searches depth first and stops at the first hit. A report with no virus of its own still counts
// if an item inside one of its items lists one.
bool has_threats(const zx::ScanReport& report)
{
    if (report.virus_size() > 0)
        return true;
    for (const auto& item : report.item())
        if (has_threats(item))
            return true;
    return false;
}

ostrav_t::ostrav_t(boost::asio::io_context& io, zx::Application origin, link_provider_t* provider)
    : io_(io), idle_timer_(io), origin_(origin), provider_(provider)
{}

ostrav_t::~ostrav_t()
{
    // Callbacks made with wrap capture this and may still be held by the provider or the loop, so
    // they are invalidated before the members go.
    invalidate_callbacks();
}

std::uint32_t ostrav_t::next_job_id()
{
    return ks::util::next_free_serial(jobs_, counter_);
}

// The job enters the map before a link is requested, so a provider that answers at once finds it
// there and on_link_obtained sends its INIT. The returned iterator stays valid while other jobs
// come and go, until this job is erased.
ostrav_t::job_handle_t ostrav_t::create_job(job_delegate_t* delegate)
{
    const std::uint32_t id = next_job_id();
    auto job = jobs_.emplace(id, job_t{delegate, {}, nullptr, {}, {}, {}, 0}).first;
    if (ipc_) {
        ipc_->send_init(id);
        idle_timer_.cancel();
    } else {
        obtain_ostrav_ipc();
    }
    return job;
}

// Chunks are sent whole and in order, ahead of any reader the job has, whichever was added first.
void ostrav_t::add_chunk(job_handle_t job, std::string data)
{
    job->second.chunks.push_back(std::move(data));
    enqueue(job->first, job->second);
    if (ipc_)
        send_pending();
    else
        obtain_ostrav_ipc();
}

void ostrav_t::set_reader(job_handle_t job, std::unique_ptr<ks::util::basic_reader_t<char>> reader)
{
    job->second.reader = std::move(reader);
    enqueue(job->first, job->second);
    if (ipc_)
        send_pending();
    else
        obtain_ostrav_ipc();
}

// Handler and options are stored first, because send_requests reads them later. While data is
// still waiting nothing is sent here: the request must follow the data, and send_pending issues it
// once the job is drained.
void ostrav_t::scan(job_handle_t job, const ov::ScanOptions& options, std::function<void(zx::ScanReport)> handler)
{
    job->second.on_report = std::move(handler);
    job->second.options = options;
    if (!ipc_)
        return obtain_ostrav_ipc();
    if (job->second.chunks.empty() && !job->second.reader)
        ipc_->send_scan_request(job->first, job->second.options);
}

// Holds the request back behind unsent data just as scan does. The handler stays stored after a
// call, since it serves each piece of the answer.
void ostrav_t::get_data(job_handle_t job, std::function<void(std::string, unsigned int)> handler)
{
    job->second.on_data = std::move(handler);
    if (!ipc_)
        return obtain_ostrav_ipc();
    if (job->second.chunks.empty() && !job->second.reader)
        ipc_->send_get_data_request(job->first);
}

void ostrav_t::reset(job_handle_t job)
{
    if (ipc_) {
        ipc_->send_reset(job->first);
        // The job is still in the map here, so a size of 1 means that it is the last one.
        if (jobs_.size() == 1)
            start_idle_timer();
    }
    forget(job);
}

void ostrav_t::obtain_ostrav_ipc()
{
    if (connecting_)
        return;
    // Set before the call, since the provider may answer inside it. It stays set while a posted
    // refusal waits in the loop, so jobs added meanwhile do not ask a second time.
    connecting_ = true;
    asking_provider_ = true;
    provider_->get_ostrav_link(
        wrap([this](std::exception_ptr error, std::unique_ptr<ks::util::stream_socket_t> socket) {
            // A refusal from within the request would fail the job its caller
            // is still creating: it is told from the loop instead.
            if (error && asking_provider_)
                return boost::asio::post(io_, wrap([this, error] { on_link_obtained(error, nullptr); }));
            on_link_obtained(std::move(error), std::move(socket));
        }));
    asking_provider_ = false;
}

void ostrav_t::on_link_obtained(std::exception_ptr error, std::unique_ptr<ks::util::stream_socket_t> socket)
{
    // Cleared before drop_link can run: a delegate told of the failure may create a job, which
    // must be able to ask for a link again.
    connecting_ = false;
    if (!error && !socket)
        error = std::make_exception_ptr(std::runtime_error("no link to Ostrav"));
    if (error)
        return drop_link(std::move(error));
    ipc_ = std::make_unique<ipc_t>(std::move(socket), static_cast<ipc_t::delegate_t*>(this));
    window_ = 0;
    // The jobs that wanted this link may have been reset while it was being made. No job's end
    // would then arm the timer, so it is armed here.
    if (jobs_.empty())
        start_idle_timer();
    // HELLO opens the link, then each waiting job gets the INIT that create_job could not send.
    ipc_->send_hello(origin_, static_cast<std::uint32_t>(::getpid()), true);
    for (const auto& [id, job] : jobs_)
        ipc_->send_init(id);
}

void ostrav_t::enqueue(std::uint32_t id, job_t& job)
{
    // Queued twice, a job would send its requests twice.
    if (job.queued)
        return;
    job.queued = true;
    send_queue_.push_back(id);
}

// The queued flag spares a walk through the queue for jobs that are not on it.
void ostrav_t::forget(job_handle_t job)
{
    // Its id may be given out again before the queue reaches the entry.
    if (job->second.queued)
        send_queue_.remove(job->first);
    jobs_.erase(job);
}

// A stored handler marks what the job wants; with both set, both requests go out.
void ostrav_t::send_requests(std::uint32_t id, job_t& job)
{
    if (job.on_report)
        ipc_->send_scan_request(id, job.options);
    if (job.on_data)
        ipc_->send_get_data_request(id);
}

// Stops when the window is used up and resumes at the same job on the next call. With a window of
// 40000 and a reader that fills each read, it sends 32768 and then 7232 bytes and leaves the job
// at the front. Jobs behind it wait, even those with little to send.
void ostrav_t::send_pending()
{
    if (window_ <= 0)
        return;
    std::unique_ptr<char[]> buffer;  // one per run, only when a reader needs it
    while (!send_queue_.empty()) {
        const std::uint32_t id = send_queue_.front();
        const auto found = jobs_.find(id);
        if (found == jobs_.end()) {
            send_queue_.pop_front();
            continue;
        }
        job_t& job = found->second;
        while (!job.chunks.empty()) {
            std::string& chunk = job.chunks.front();
            // A chunk is never split. With a window of 1000 a chunk of 1500 waits; once the window
            // is 2000 it goes out and leaves 500.
            if (static_cast<std::int64_t>(window_) < static_cast<std::int64_t>(chunk.size()))
                return;
            ipc_->send_data_chunk(id, chunk);
            window_ -= static_cast<std::int32_t>(chunk.size());
            job.chunks.pop_front();
        }
        if (job.reader) {
            if (!buffer)
                buffer = std::make_unique<char[]>(reader_chunk_size);
            while (window_ > 0) {
                const std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(window_), reader_chunk_size);
                const std::size_t got = job.reader->read(buffer.get(), want);
                // Only a read of 0 ends a reader, and reading needs an open window. A reader
                // emptied just as the window reaches 0 therefore keeps its job queued until more
                // window arrives.
                if (got == 0) {
                    job.reader.reset();
                    break;
                }
                // The smaller of got and want bounds both the copy and the charge, so neither the
                // buffer nor the window is overrun.
                ipc_->send_data_chunk(id, std::string(buffer.get(), std::min(got, want)));
                window_ -= static_cast<std::int32_t>(std::min(got, want));
            }
            if (job.reader)
                return;
        }
        send_requests(id, job);
        // Cleared so that data added later can queue the job again, at the back.
        job.queued = false;
        send_queue_.pop_front();
    }
}

void ostrav_t::drop_link(std::exception_ptr error)
{
    // Gone before any delegate is told, so a job created by one asks for a new link instead of
    // using this one. The call may come from inside this very ipc_t, whose dispatch returns
    // without touching its members.
    ipc_.reset();
    counter_ = 0;
    window_ = 0;
    idle_timer_.cancel();
    // What was queued belongs to the jobs failing now; ids start again at 0,
    // so a stale entry would send a new job's data and requests twice.
    send_queue_.clear();
    // The jobs stay in the map while their delegates are told, so that a
    // delegate may reset its own job or others; jobs made meanwhile survive.
    std::vector<std::uint32_t> failed;
    // Ids are collected first because a delegate may erase entries, which would break an iteration
    // over the map.
    for (auto& [id, job] : jobs_) {
        job.failing = true;
        failed.push_back(id);
    }
    for (const std::uint32_t id : failed) {
        const auto job = jobs_.find(id);
        // The flag tells old jobs from new ones. If the delegate of job 0 resets job 1 and a new
        // job takes id 1, the new one is not failing and is passed over.
        if (job != jobs_.end() && job->second.failing)
            job->second.delegate->on_error(error);
    }
    std::erase_if(jobs_, [](const auto& job) { return job.second.failing; });
}

// Fails every job on the link, not just the one whose answer was wrong.
void ostrav_t::on_protocol_violation(const std::string& text)
{
    drop_link(std::make_exception_ptr(cf_exception_t(cf_make_error_code(zx::EC_PROTOCOL_VIOLATION), text)));
}

void ostrav_t::start_idle_timer()
{
    idle_timer_.arm(idle_timeout_, wrap([this](const boost::system::error_code& ec) { on_idle_timer(ec); }));
}

void ostrav_t::on_idle_timer(const boost::system::error_code& ec)
{
    if (ec)
        throw boost::system::system_error(ec, "timer");
    // A job may have been created since the timer was armed. The link then stays, and the timer is
    // armed again when the last job ends.
    if (jobs_.empty()) {
        ipc_.reset();
        counter_ = 0;
        window_ = 0;
    }
}

void ostrav_t::on_scan_response(std::uint32_t job_id, zx::ScanReport&& report)
{
    const auto job = jobs_.find(job_id);
    // An answer can cross a RESET on its way, so an unknown id is ignored and not treated as a
    // violation.
    if (job == jobs_.end())
        return;
    if (!job->second.on_report)
        return on_protocol_violation("Unexpected scan response");
    // Taken out before the call, so the handler may reset its job, and a second response to the
    // same request counts as unexpected. The explicit nullptr is needed because a moved-from
    // std::function has an unspecified value.
    auto handler = std::move(job->second.on_report);
    job->second.on_report = nullptr;
    handler(std::move(report));
}

void ostrav_t::on_get_data_response(std::uint32_t job_id, std::uint64_t data_size)
{
    const auto job = jobs_.find(job_id);
    if (job == jobs_.end())
        return;
    if (!job->second.on_data)
        return on_protocol_violation("Unexpected data response");
    // Announces the total that on_data_chunk counts down. The handler below is a copy, since the
    // call may end the job that owns the original.
    job->second.due = data_size;
    if (data_size == 0) {
        // Nothing will follow that the fetch needs: it is complete now.
        auto handler = job->second.on_data;
        handler(std::string(), 0);
    }
}

void ostrav_t::on_data_chunk(std::uint32_t job_id, std::string&& data)
{
    const auto job = jobs_.find(job_id);
    if (job == jobs_.end())
        return;
    if (!job->second.on_data)
        return on_protocol_violation("Unexpected data chunk");
    // Until a GET_DATA_RESPONSE has set due it is 0, so a non-empty chunk that arrives first is
    // refused here too.
    if (data.size() > job->second.due)
        return on_protocol_violation("Too much data sent with GET_DATA_RESPONSE");
    // With 100000 bytes announced, a chunk of 65536 leaves 34464 due, and a chunk of that size
    // then leaves 0, which tells the handler it has the last piece.
    job->second.due -= data.size();
    // More than 32 bits still due must not read as 0 (the end) to the handler.
    const auto due =
        static_cast<unsigned int>(std::min<std::uint64_t>(job->second.due, std::numeric_limits<unsigned int>::max()));
    auto handler = job->second.on_data;  // the job may end inside the call
    handler(std::move(data), due);
}

void ostrav_t::on_alarm(std::uint32_t job_id, zx::Error&& error)
{
    const auto job = jobs_.find(job_id);
    if (job == jobs_.end())
        return;
    job_delegate_t* delegate = job->second.delegate;
    // The delegate pointer is copied out above because this destroys the job. The timer is armed
    // before the delegate is told, so that a job created in on_error can cancel it again.
    forget(job);
    if (jobs_.empty() && ipc_)
        start_idle_timer();
    delegate->on_error(std::make_exception_ptr(cf_exception_t(
        cf_make_error_code(error.code()), error.has_what() ? error.what() : cf_error_code_text(error.code()))));
}

// The only place that can raise window_. A negative change may take it below 0, and send_pending
// then sends nothing until later grants lift it above 0. For example, 2147483000 plus 1000 is held
// at 2147483647.
void ostrav_t::on_adjust_window(std::int32_t window_change)
{
    // A peer that overflows the sum gets the nearest representable window.
    const std::int64_t sum = static_cast<std::int64_t>(window_) + window_change;
    window_ = static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                                 std::numeric_limits<std::int32_t>::max()));
    if (zx::util::get_log_level() <= zx::util::log_level_t::debug)
        zx::util::log(zx::util::log_level_t::debug,
                      "Ostrav: window adjustment received; current window size: " + std::to_string(window_));
    send_pending();
}

void ostrav_t::on_error(std::exception_ptr error)
{
    drop_link(std::move(error));
}

}  // namespace ks::ostrav
