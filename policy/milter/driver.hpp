// The milter policy driver: decides one message of the milter entrance by
// running milter_hook as a coroutine over the message's ctx, assembling the
// message from the session's stages, answering each stage "continue" until
// the hook has decided and then with the decision, and at end of body with
// the modifications of an accept. It counts the run, reports the incident and
// the statistics event and writes the message's log line.
#pragma once

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "filters/milter/client.hpp"
#include "filters/milter/protocol.hpp"
#include "foundation/memory/buffer.hpp"
#include "lua/zx/coroutine.hpp"
#include "lua/zx/registry_ref.hpp"
#include "policy/hook_support.hpp"
#include "lua/mail_event_sender.hpp"
#include "policy/milter/context.hpp"
#include "policy/milter/result.hpp"

namespace boost::asio {
class io_context;
}
namespace zx {
class NetIncident;
}

namespace ks::lua::milter {

class driver_t final : public ks::milter::client_t::driver_t,
                       public zx::lua::coroutine_t,
                       public context_t::delegate_t {
public:
    class stat_collector_t {
    public:
        virtual void count_request() = 0;
        virtual void count_passed() = 0;
        virtual void count_rejected(const std::string& reason) = 0;
        virtual void count_repacked(const std::string& reason) = 0;
        virtual void count_error() = 0;

    protected:
        ~stat_collector_t() = default;
    };
    class incident_sender_t {
    public:
        virtual void send_incident(const zx::NetIncident& incident) = 0;

    protected:
        ~incident_sender_t() = default;
    };
    using mail_event_sender_t = ks::lua::kestrad::mail_event_sender_t;

    // The verdict of every run that fails: TEMPFAIL.
    static const verdict_t default_result;

    // The longest the MTA is kept waiting for an answer while the hook has
    // not decided; then the run fails as a hook error and the MTA gets
    // TEMPFAIL. Below Postfix's milter_content_timeout (300 s), so that the
    // MTA hears our answer instead of giving up on its own.
    static constexpr std::chrono::milliseconds default_answer_time_limit = std::chrono::seconds(240);

    // The wrapped hook is on top of state; it starts at once. actions are
    // the MTA's negotiated action bits: an accept whose changes need others
    // ends as a failed run (TEMPFAIL), as the session would refuse it.
    driver_t(boost::asio::io_context& io, lua_State* state, stat_collector_t& stat_collector,
             incident_sender_t& incident_sender, mail_event_sender_t& mail_event_sender,
             const boost::filesystem::path& message_dir, std::string id,
             std::uint32_t actions = ks::milter::action_bit::known);
    ~driver_t() override;

    // Replaces default_answer_time_limit for the answers owed from now on.
    void set_answer_time_limit(std::chrono::milliseconds limit) noexcept { answer_time_limit_ = limit; }

    void on_macros(char code, const ks::milter::macro_map_t& macros) override;
    void on_connect(ks::milter::connect_info_t info) override;
    void on_helo(std::string name) override;
    void on_mail_from(ks::milter::mail_from_t mail_from, stage_callback_t callback) override;
    void on_recipients(std::vector<ks::milter::recipient_t> recipients, stage_callback_t callback) override;
    void on_headers(std::vector<ks::milter::header_t> headers, stage_callback_t callback) override;
    void on_body_chunk(const char* data, std::size_t size, stage_callback_t callback) override;
    void on_end_of_body(const char* data, std::size_t size, final_callback_t callback) override;

    void wait_for_connect(std::function<void()> callback) override { add_waiter(0, std::move(callback)); }
    void wait_for_helo(std::function<void()> callback) override { add_waiter(1, std::move(callback)); }
    void wait_for_mail_from(std::function<void()> callback) override { add_waiter(2, std::move(callback)); }
    void wait_for_recipients(std::function<void()> callback) override { add_waiter(3, std::move(callback)); }
    void wait_for_message(std::function<void()> callback) override { add_waiter(4, std::move(callback)); }

protected:
    void on_coroutine_finished() override;
    void on_coroutine_error() override;
    void on_coroutine_yield() override;
    void on_coroutine_resume() override;

private:
    using pending_t = std::variant<stage_callback_t, final_callback_t>;

    void add_waiter(int stage, std::function<void()> callback);
    void wake(int stage);
    // The end of body's parse is done: hands the hook its message, or fails
    // the run. False when it failed.
    bool on_message_parsed(ks::lua::policy::parsed_message_ptr_t parsed, std::exception_ptr error);
    void schedule_answer();
    void limit_wait();
    void on_answer_timeout();
    void answer_session();
    void cancel_waiters();
    void fail(const std::string& line, const std::string& incident_text, const std::string& error_text);
    void refuse_result(const ks::lua::kestrad::context_summary_t& summary, int level, const std::string& line,
                       const std::string& error_text);
    void report_mail_event(const ks::lua::kestrad::context_summary_t& summary, const std::string& incident_text,
                           const std::string& error_text);
    void report_incident(const ks::lua::kestrad::context_summary_t& summary, int action);
    void write_verdict_line(const ks::lua::kestrad::context_summary_t& summary);
    void log_line(int level, const std::string& text) const;

    boost::asio::io_context& io_;
    stat_collector_t& stat_collector_;
    incident_sender_t& incident_sender_;
    mail_event_sender_t& mail_event_sender_;
    const boost::filesystem::path& message_dir_;
    std::string id_;
    std::uint32_t actions_;
    ks::memory::buffer_t message_;
    std::shared_ptr<context_t> context_;
    ks::lua::policy::stage_waiters_t waiters_;
    zx::lua::registry_ref_t context_ref_;
    ks::lua::policy::log_prefix_t log_prefix_;
    std::optional<verdict_t> verdict_;
    std::optional<pending_t> pending_callback_;
    std::uint64_t scan_start_ = 0;
    std::chrono::milliseconds answer_time_limit_ = default_answer_time_limit;
    struct timer_t;
    std::unique_ptr<timer_t> answer_timer_;
};

}  // namespace ks::lua::milter
