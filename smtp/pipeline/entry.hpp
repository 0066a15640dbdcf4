// Entry step: owns the message's mail queue entry for the length of the task
// and is the only step that changes it. After the check it removes, defers or
// marks the entry accepted; after the send it removes or defers it. What it
// is asked before the entry exists waits and then runs in the order asked.
#pragma once

#include "mailq/entry.hpp"
#include "smtp/pipeline/driver.hpp"
#include "smtp/pipeline/job.hpp"
#include "smtp/pipeline/save.hpp"

#include "foundation/zx/log.hpp"

#include "mail_quarantine_entry.pb.h"

#include <boost/asio/io_context.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace ks::smtp::proc {

class entry_t : public save_t::delegate_t, public cache_factory_t, public owned_job_t {
public:
    entry_t(ks::util::job_t::delegate_t& owner, boost::asio::io_context& loop, std::shared_ptr<const std::string> id,
            std::uint64_t retry_interval, mq::Status accepted_status);

    void listen_check(verdict_signal_t& verdict, error_signal_t& error);
    void listen_send(error_signal_t& result);
    // A queue reader that could not resume its entry (accepted entries).
    void listen_error(error_signal_t& error);

    void on_check_finished(std::shared_ptr<const verdict_t> verdict);
    void on_check_error(std::exception_ptr error);
    void on_send_result(std::exception_ptr error);

    void set_entry(ks::mailq::entry_t entry) override;
    void on_save_error(std::exception_ptr error) override;
    void on_discarded() override;

    void make_cache(std::string part_path, std::function<void(std::unique_ptr<ks::tavrix::cache_t>)> callback) override;

private:
    using action_t = std::function<void(ks::mailq::entry_t&)>;

    void with_entry(action_t action);
    // Runs one action; an action that fails ends the step rather than leaving
    // it waiting for ever.
    void run(const action_t& action);
    void accept(const accept_t& verdict, ks::mailq::entry_t& entry);
    // Deferred recipients, when given, replace the entry's recipients in the same update.
    void defer(std::shared_ptr<const std::vector<rcpt_t>> recipients = nullptr);
    // Defers by the retry interval doubled per attempt made; logs at level
    // "<text> (<note>; next attempt in N s)".
    void defer_backed_off(std::string text, std::string note, zx::util::log_level_t level);
    void remove();

    std::array<scoped_connection, 3> connections_;
    boost::asio::io_context& loop_;
    std::shared_ptr<const std::string> id_;
    std::uint64_t retry_interval_;
    mq::Status accepted_status_;
    std::optional<ks::mailq::entry_t> entry_;
    std::vector<action_t> pending_;
};

}  // namespace ks::smtp::proc
