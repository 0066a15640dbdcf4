// Check step: obtains the message's policy driver, feeds it the facts, the
// envelope and the message as they arrive, and turns its one answer into the
// step's verdict. A TEMPFAIL answer or a driver error gives the fallback
// verdict instead when the fallback is not TEMPFAIL (an overdue queued entry).
#pragma once

#include "smtp/pipeline/driver.hpp"
#include "smtp/pipeline/job.hpp"

#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace ks::smtp::proc {

class check_t : public driver_t::delegate_t, public owned_job_t {
public:
    check_t(ks::util::job_t::delegate_t& owner, driver_factory_t& factory, std::shared_ptr<const std::string> id,
            std::weak_ptr<cache_factory_t> cache_factory, verdict_t fallback);
    ~check_t() override;

    // The receive step or the queue reader of a fresh entry.
    void listen(message_source_t& source);
    // The save step's result (new messages only).
    void listen_save(error_signal_t& result);

    // A driver that has not answered this long after start() has failed.
    void limit_time(boost::asio::io_context& loop, std::chrono::milliseconds limit);

    // Makes the driver; an exception of the factory (or an empty driver)
    // passes to the caller.
    void start();

    void on_connect(std::shared_ptr<const connect_t> connect);
    void on_envelope(std::shared_ptr<const envelope_t> envelope);
    void on_message(std::shared_ptr<ks::memory::const_buffer_t> message);
    void on_receive_error(std::exception_ptr error);
    // Empty when the message was stored: then the check goes on. The step
    // ends after both its answer and this.
    void on_save_error(std::exception_ptr error);

    void on_verdict(const verdict_t& verdict) override;
    void on_error(std::exception_ptr error) override;
    bool awaits_store() const override { return store_pending_; }

    verdict_signal_t verdict_signal;
    error_signal_t error_signal;

private:
    template <typename Call>
    void feed(Call call);
    void arm_timer();

    struct timer_t;

    std::array<scoped_connection, 5> connections_;
    driver_factory_t& factory_;
    std::shared_ptr<const std::string> id_;
    std::weak_ptr<cache_factory_t> cache_factory_;
    verdict_t fallback_;
    std::unique_ptr<driver_t> driver_;
    boost::asio::io_context* loop_ = nullptr;
    std::chrono::milliseconds limit_{0};
    std::unique_ptr<timer_t> timer_;
    bool store_pending_ = false;  // listening to a save that has not reported
    bool answered_ = false;       // the verdict (or error) went out
    bool answering_ = false;      // inside the signal that carries it
};

}  // namespace ks::smtp::proc
