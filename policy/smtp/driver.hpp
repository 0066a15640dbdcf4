// The SMTP policy driver: decides one message of the SMTP entrance by running
// smtp_hook as a coroutine over the message's ctx, feeding the context the
// connection facts, the envelope and the message as the check step passes
// them on. It counts the run, reports the incident and the statistics event,
// writes the message's log line and hands the check step one verdict.
#pragma once

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "lua/zx/coroutine.hpp"
#include "lua/zx/registry_ref.hpp"
#include "policy/hook_support.hpp"
#include "policy/smtp/context.hpp"
#include "policy/smtp/result.hpp"
#include "smtp/pipeline/driver.hpp"

namespace ca {
class MailEvent;
}
namespace zx {
class NetIncident;
}

namespace ks::lua::smtp {

struct passed_t {};
struct rejected_t {
    std::string reason;
};
struct repacked_t {
    std::string reason;
};
struct error_t {};

// The outcome of one run: 0 passed, 1 rejected, 2 repacked, 3 error. The
// reason is the summary's: "threat", "url", "spam" or empty.
using stat_result_t = std::variant<passed_t, rejected_t, repacked_t, error_t>;

// Implemented by the SMTP service.
class stat_collector_t {
public:
    virtual void count_request() = 0;
    virtual void count_result(const stat_result_t& result) = 0;
    virtual void send_incident(const zx::NetIncident& incident) = 0;
    virtual bool mail_events_enabled() = 0;
    virtual void send_mail_event(const ca::MailEvent& event) = 0;

protected:
    ~stat_collector_t() = default;
};

// The first recipient whose address equals text byte for byte, or end.
std::vector<ks::smtp::rcpt_t>::iterator find_recipient(std::vector<ks::smtp::rcpt_t>& list, const std::string& text);

class driver_t final : public zx::lua::coroutine_t, public context_t::delegate_t, public ks::smtp::proc::driver_t {
public:
    using delegate_t = ks::smtp::proc::driver_t::delegate_t;

    // The verdict of every run that fails: TEMPFAIL.
    static const ks::smtp::proc::verdict_t default_result;

    // The wrapped hook is on top of state. The hook starts at once and may
    // decide, and answer delegate, before the constructor returns.
    driver_t(delegate_t& delegate, lua_State* state, stat_collector_t& stat_collector,
             const boost::filesystem::path& message_dir, std::shared_ptr<const std::string> id,
             std::weak_ptr<ks::smtp::proc::cache_factory_t> cache_factory);
    ~driver_t() override;

    void on_connect(std::shared_ptr<const ks::smtp::connect_t> connect) override;
    void on_envelope(std::shared_ptr<const ks::smtp::envelope_t> envelope) override;
    void on_mail(std::shared_ptr<ks::memory::const_buffer_t> message) override;
    void on_store_result(std::exception_ptr error) override;

    void wait_for_connect(std::function<void()> callback) override { add_waiter(0, std::move(callback)); }
    void wait_for_envelope(std::function<void()> callback) override { add_waiter(1, std::move(callback)); }
    void wait_for_mail(std::function<void()> callback) override { add_waiter(2, std::move(callback)); }

    // The pipeline's accept alternative for an accepting result: a rebuilt
    // message for modifications, a new recipient list for recipient changes.
    ks::smtp::proc::accept_t apply_accept(accept_t result);

protected:
    void on_coroutine_finished() override;
    void on_coroutine_error() override;
    void on_coroutine_yield() override;
    void on_coroutine_resume() override;

private:
    void add_waiter(int stage, std::function<void()> callback);
    void wake(int stage);
    void restore_log_function();
    // What the hook read, and what arrived where the hook failed first.
    ks::lua::kestrad::context_summary_t collect_summary(bool failed);
    void report_mail_event(const ks::lua::kestrad::context_summary_t& summary, const std::string& incident_text,
                           const std::string& error_text);
    void report_incident(const ks::lua::kestrad::context_summary_t& summary, int action);
    void deliver_verdict();
    // Writes the message's record (statistics, incident, summary line) now,
    // or once the save it awaits has succeeded; summary has the envelope.
    void record(const ks::lua::kestrad::context_summary_t& summary, std::function<void()> write);
    // Lets go of the ctx and what hangs on it (the parsed message, its mapped
    // file) and counts the message finished for the collector; once only.
    void release_script();
    void log_line(int level, const std::string& text) const;
    void write_record(const ks::lua::kestrad::context_summary_t& summary,
                      const std::variant<std::string, bool>& incident);
    void log_failed_summary(const ks::lua::kestrad::context_summary_t& summary, const char* error) const;

    delegate_t& delegate_;
    stat_collector_t& stat_collector_;
    const boost::filesystem::path& message_dir_;
    std::shared_ptr<const std::string> id_;
    std::shared_ptr<context_t> context_;
    zx::lua::registry_ref_t context_ref_;
    ks::lua::policy::stage_waiters_t waiters_;
    ks::lua::policy::log_prefix_t log_prefix_;
    std::uint64_t scan_start_ = 0;
    std::optional<ks::smtp::proc::verdict_t> verdict_;
    // The hook accepted but deleted every recipient: verdict_ is the discard.
    bool no_recipient_left_ = false;
    std::function<void()> pending_record_;
    std::optional<ks::lua::kestrad::context_summary_t> record_summary_;
};

}  // namespace ks::lua::smtp
