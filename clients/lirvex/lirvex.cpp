/*
 * Matches URL checks with their answers over one link made on demand. A request made without a
 * link waits in waiting_; once sent it has a serial, and its callback sits in jobs_ until
 * on_check_url_response finds it there. When the link cannot be had or breaks, drop_link fails the
 * callbacks of both sets. Sending a request cancels the idle timer, and the answer that empties
 * jobs_ starts it again.
 */
#include "clients/lirvex/lirvex.hpp"

#include "foundation/job_serial.hpp"
#include "foundation/stream_socket.hpp"
#include "foundation/zx/error.hpp"
#include "foundation/zx/log.hpp"

#include "error.pb.h"

#include <boost/system/system_error.hpp>

#include <algorithm>

namespace ks::lirvex {

lirvex_t::lirvex_t(boost::asio::io_context& io, link_provider_t* provider) : idle_timer_(io), provider_(provider) {}

lirvex_t::~lirvex_t()
{
    // Done before the members go, so that a link or timer callback still held elsewhere cannot
    // reach a half-destroyed client.
    invalidate_callbacks();
}

std::uint32_t lirvex_t::next_job_id()
{
    return ks::util::next_free_serial(jobs_, counter_);
}

void lirvex_t::check(const ks::url::url_t& url, callback_t callback)
{
    send_request(decoded_url_t{url.host, url.path, url.parameters, url.address}, std::move(callback));
}

void lirvex_t::check(std::string raw_url, callback_t callback)
{
    send_request(std::move(raw_url), std::move(callback));
}

void lirvex_t::send_request(request_t request, callback_t callback)
{
    // No serial is assigned yet; on_link_obtained passes the queued request through here again,
    // and it gets one then.
    if (!ipc_) {
        waiting_.emplace_back(std::move(request), std::move(callback));
        return obtain_ipc();
    }
    idle_timer_.cancel();
    const std::uint32_t serial = next_job_id();
    jobs_.emplace(serial, std::move(callback));
    if (const auto* raw = boost::get<std::string>(&request))
        return ipc_->send_check_url_request(serial, *raw);
    const auto& url = boost::get<decoded_url_t>(request);
    lx::DecodedUrl decoded;
    decoded.set_path(url.path);
    if (!url.host.empty())
        decoded.set_host(url.host);
    for (const auto& [name, value] : url.parameters) {
        auto* p = decoded.add_parameters();
        p->set_name(name);
        p->set_value(value);
    }
    ipc_->send_check_url_request(serial, decoded, url.address);
}

void lirvex_t::obtain_ipc()
{
    if (connecting_)
        return;
    connecting_ = true;
    provider_->get_lirvex_link(
        wrap([this](std::exception_ptr error, std::unique_ptr<ks::util::stream_socket_t> socket) {
            on_link_obtained(std::move(error), std::move(socket));
        }));
}

void lirvex_t::on_link_obtained(std::exception_ptr error, std::unique_ptr<ks::util::stream_socket_t> socket)
{
    // Cleared before drop_link runs the callbacks: a check made from one of them must be able to
    // request a new link.
    connecting_ = false;
    if (!error && !socket)
        error = std::make_exception_ptr(std::runtime_error("no link to Lirvex"));
    if (error)
        return drop_link(std::move(error));
    ipc_ = std::make_unique<ipc_t>(std::move(socket), static_cast<ipc_t::delegate_t*>(this));
    if (waiting_.empty())
        start_idle_timer();
    auto batch = std::move(waiting_);
    waiting_.clear();
    for (auto& [request, callback] : batch)
        send_request(std::move(request), std::move(callback));
}

void lirvex_t::drop_link(std::exception_ptr error)
{
    ipc_.reset();
    counter_ = 0;
    idle_timer_.cancel();
    // Both sets are moved out before the first callback runs, so that a check made inside one
    // lands in the fresh queue and is not failed with this error.
    auto jobs = std::move(jobs_);
    jobs_.clear();
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& [serial, callback] : jobs)
        callback(error, report_t{});
    for (auto& [request, callback] : waiting)
        callback(error, report_t{});
}

void lirvex_t::start_idle_timer()
{
    idle_timer_.arm(idle_timeout_, wrap([this](const boost::system::error_code& ec) { on_idle_timer(ec); }));
}

void lirvex_t::on_idle_timer(const boost::system::error_code& ec)
{
    if (ec)
        throw boost::system::system_error(ec, "timer");
    // With requests still open the link stays, and the answer to the last of them arms the timer
    // again.
    if (jobs_.empty()) {
        ipc_.reset();
        counter_ = 0;
    }
}

void lirvex_t::on_check_url_response(std::uint32_t serial, lx::UrlResult result)
{
    const auto job = jobs_.find(serial);
    if (job == jobs_.end()) {
        if (zx::util::get_log_level() <= zx::util::log_level_t::warning)
            zx::util::log(zx::util::log_level_t::warning,
                          "Lirvex: Dropped CHECK_URL_RESPONSE: unexpected id " + std::to_string(serial));
        return;
    }
    // The job is removed and the timer armed before the callback runs, so that a check made inside
    // it cancels the timer again.
    auto callback = std::move(job->second);
    jobs_.erase(job);
    if (jobs_.empty())
        start_idle_timer();
    if (result.error() != zx::EC_OK)
        return callback(cf_make_system_error(cf_make_error_code(result.error())), report_t{});
    report_t report;
    for (const auto c : result.categories()) {
        const auto category = static_cast<zx::UrlCategory>(c);
        // Keeps the list sorted and free of duplicates: 7, 3, 7 gives [7], then [3, 7], and the
        // second 7 is found in its place and skipped.
        const auto at = std::lower_bound(report.categories.begin(), report.categories.end(), category);
        if (at == report.categories.end() || *at != category)
            report.categories.insert(at, category);
    }
    if (result.has_piracy_legal_url())
        report.piracy_legal_url = result.piracy_legal_url();
    callback(nullptr, std::move(report));
}

void lirvex_t::on_error(std::exception_ptr error)
{
    drop_link(std::move(error));
}

}  // namespace ks::lirvex
