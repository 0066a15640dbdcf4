/*
 * Delivers statistics events over one link that is requested when an event first needs it and
 * closed once no event has been sent for the idle timeout. send_event either sends at once or
 * queues the event, and on_link_obtained later sends the queue in arrival order. A failed link
 * request, link or timer ends in drop_link, which logs the error and discards the queue; the next
 * event then asks for a new link.
 */
#include "clients/cantod/cantod.hpp"

#include "foundation/stream_socket.hpp"
#include "foundation/zx/error.hpp"
#include "foundation/zx/log.hpp"

#include "event.pb.h"

#include <boost/system/system_error.hpp>

namespace ks::cantod {

namespace {

void log_error(const std::string& text)
{
    if (zx::util::get_log_level() <= zx::util::log_level_t::error)
        zx::util::log(zx::util::log_level_t::error, "CantoD: " + text);
}

}  // namespace

cantod_t::cantod_t(boost::asio::io_context& io, link_provider_t* provider) : idle_timer_(io), provider_(provider) {}

cantod_t::~cantod_t() = default;

void cantod_t::send_event(const ca::MailEvent& event)
{
    if (ipc_) {
        send_on_link(event);
        start_idle_timer();
        return;
    }
    // At the limit one event makes room for one: with 10000 queued, the next drops the oldest and
    // the size stays 10000.
    if (waiting_.size() >= max_waiting_events) {
        waiting_.pop_front();
        if (!overflow_logged_)
            log_error("too many events waiting for the link; the oldest are dropped");
        overflow_logged_ = true;
    }
    // Queued before the link is asked for, so that on_link_obtained finds it in the batch.
    waiting_.push_back(event);
    obtain_ipc();
}

void cantod_t::send_on_link(const ca::MailEvent& event)
{
    try {
        ipc_->send_event(event);
    } catch (const std::exception& e) {
        // One unsendable event; the link and the events after it are fine.
        log_error(cf_exception_text(e));
    }
}

void cantod_t::obtain_ipc()
{
    // Events that arrive during a request only join the queue; overflow_logged_ is left alone too,
    // so one request logs an overflow once.
    if (connecting_)
        return;
    connecting_ = true;
    overflow_logged_ = false;
    provider_->get_cantod_link(
        wrap([this](std::exception_ptr error, std::unique_ptr<ks::util::stream_socket_t> socket) {
            on_link_obtained(std::move(error), std::move(socket));
        }));
}

void cantod_t::on_link_obtained(std::exception_ptr error, std::unique_ptr<ks::util::stream_socket_t> socket)
{
    connecting_ = false;
    // An answer with neither error nor socket counts as a failure, so ipc_t is never built on a
    // null socket.
    if (!error && !socket)
        error = std::make_exception_ptr(std::runtime_error("no link to CantoD"));
    if (error)
        return drop_link(std::move(error));
    ipc_ = std::make_unique<ipc_t>(std::move(socket), static_cast<ipc_t::delegate_t*>(this));
    start_idle_timer();
    auto batch = std::move(waiting_);
    waiting_.clear();
    for (const auto& event : batch) {
        // A link error is only reported from the event loop, never inside a
        // send, so the link stays for the whole batch.
        send_on_link(event);
    }
}

void cantod_t::drop_link(std::exception_ptr error)
{
    log_error(cf_exception_ptr_text(error));
    ipc_.reset();
    waiting_.clear();
}

void cantod_t::on_error(std::exception_ptr error)
{
    drop_link(std::move(error));
}

void cantod_t::start_idle_timer()
{
    idle_timer_.arm(idle_timeout_, wrap([this](const boost::system::error_code& ec) { on_idle_timer(ec); }));
}

void cantod_t::on_idle_timer(const boost::system::error_code& ec)
{
    if (ec) {
        // Not thrown into the event loop: the statistics link is not worth the process.
        drop_link(std::make_exception_ptr(boost::system::system_error(ec, "idle timer")));
        return;
    }
    if (waiting_.empty()) {
        ipc_.reset();
        return;
    }
    start_idle_timer();
}

}  // namespace ks::cantod
