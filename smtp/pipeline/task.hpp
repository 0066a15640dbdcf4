// One message of the SMTP or BCC entrance on its way through the pipeline:
// the task builds its steps (receive, save, reply, check, apply, send, entry,
// or queue readers in place of the first ones for a resumed entry), connects
// their signals in a fixed order, posts the first actions and ends when its
// last step has finished.
#pragma once

#include "foundation/job_storage.hpp"
#include "smtp/pipeline/driver.hpp"
#include "smtp/pipeline/job.hpp"
#include "smtp/pipeline/send.hpp"
#include "smtp/pipeline/verdict.hpp"

#include "mail_quarantine_entry.pb.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace boost::filesystem {
class path;
}

namespace ks::mailq {
class entry_t;
class store_t;
}  // namespace ks::mailq

namespace ks::smtp::server {
class session_t;
class data_responder_t;
}  // namespace ks::smtp::server

namespace ks::smtp::proc {

class task_t : public owned_job_t {
public:
    using driver_factory_t = proc::driver_factory_t;

    task_t(ks::util::job_t::delegate_t& owner, boost::asio::io_context& loop, driver_factory_t& factory,
           send_t::performer_t& performer, std::uint64_t retry_interval, std::optional<std::uint64_t> time_limit,
           verdict_t timeout_verdict, std::shared_ptr<const std::string> id, mq::Status fresh_status,
           mq::Status accepted_status);
    ~task_t() override;

    // Each task is started once, with one of the three. They return before
    // any step has run.
    void start_new(ks::mailq::store_t& store, const boost::filesystem::path& directory,
                   std::shared_ptr<server::session_t> session, std::weak_ptr<server::data_responder_t> responder);
    void start_fresh(ks::mailq::entry_t entry);
    void start_accepted(ks::mailq::entry_t entry);

    // Whether a queued entry received at received_ts (seconds) is past the
    // time limit at now (nanoseconds since the epoch); equal is not past.
    static bool overdue(std::uint64_t received_ts, std::uint64_t time_limit, std::int64_t now_ns) noexcept;

    const std::shared_ptr<const std::string>& id() const noexcept { return id_; }

    // How long the policy driver may take; set before the start.
    void set_check_time_limit(std::chrono::milliseconds limit) noexcept { check_time_limit_ = limit; }

private:
    template <typename Step, typename... Args>
    std::shared_ptr<Step> add_step(Args&&... args);
    void connect_end();

    boost::asio::io_context& loop_;
    driver_factory_t& factory_;
    send_t::performer_t& performer_;
    std::uint64_t retry_interval_;
    std::optional<std::uint64_t> time_limit_;
    verdict_t timeout_verdict_;
    std::shared_ptr<const std::string> id_;
    mq::Status fresh_status_;
    mq::Status accepted_status_;
    std::chrono::milliseconds check_time_limit_;
    ks::util::job_storage_t steps_;
    bool started_ = false;
};

}  // namespace ks::smtp::proc
