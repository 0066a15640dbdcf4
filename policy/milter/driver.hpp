// The milter policy driver: decides one message of the milter entrance by
// running milter_hook as a coroutine over the message's ctx. The session
// feeds it the stages as the MTA sends them; it assembles the message in an
// unlinked file, answers each stage "continue" while the hook has not
// decided and the decision once it has, and turns an accept into the
// recipient and header changes and the new body sent at end of body. It
// counts the run, reports the incident and the statistics event and writes
// the message's log line.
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
#include "foundation/buffer.hpp"
#include "lua/coroutine.hpp"
#include "lua/registry_ref.hpp"
#include "policy/hook_run.hpp"
#include "policy/mail_event_sender.hpp"
#include "policy/milter/context.hpp"
#include "policy/milter/result.hpp"

namespace boost::asio {
class io_context;
}
namespace zx {
class NetIncident;
}

namespace ks::lua::milter {

// How long the MTA is kept waiting for an answer while the hook neither
// decides nor waits for a stage. Below Postfix's milter_content_timeout
// (300 s), so the message ends as our failed run and not as a dropped filter.
inline constexpr std::chrono::seconds default_decision_limit{240};

class driver_t final : public ks::milter::client_t::driver_t,
                       public zx::lua::coroutine_t,
                       public context_t::delegate_t {
public:
    // Implemented by the milter service; never deleted through these.
    class stat_collector_t {
    public:
        virtual void count_request() = 0;
        virtual void count_passed() = 0;
        // reason: "threat", "url", "spam" or empty.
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

    // The wrapped hook is on top of state; it starts at once. Answers to the
    // session are always posted to io, never given inside a session call.
    driver_t(boost::asio::io_context& io, lua_State* state, stat_collector_t& stat_collector,
             incident_sender_t& incident_sender, mail_event_sender_t& mail_event_sender,
             const boost::filesystem::path& message_dir, std::string id);
    ~driver_t() override;

    // For tests; the daemon keeps default_decision_limit.
    static void set_decision_limit(std::chrono::milliseconds limit);

    // client_t::driver_t
    void on_macros(char code, const ks::milter::macro_map_t& macros) override;
    void on_connect(ks::milter::connect_info_t info) override;
    void on_helo(std::string name) override;
    void on_mail_from(ks::milter::mail_from_t mail_from, stage_callback_t callback) override;
    void on_recipients(std::vector<ks::milter::recipient_t> recipients, stage_callback_t callback) override;
    void on_headers(std::vector<ks::milter::header_t> headers, stage_callback_t callback) override;
    void on_body_chunk(const char* data, std::size_t size, stage_callback_t callback) override;
    void on_end_of_body(const char* data, std::size_t size, final_callback_t callback) override;

    // context_t::delegate_t
    void wait_for_connect(std::function<void()> callback) override { add_waiter(0, std::move(callback)); }
    void wait_for_helo(std::function<void()> callback) override { add_waiter(1, std::move(callback)); }
    void wait_for_mail_from(std::function<void()> callback) override { add_waiter(2, std::move(callback)); }
    void wait_for_recipients(std::function<void()> callback) override { add_waiter(3, std::move(callback)); }
    void wait_for_message(std::function<void()> callback) override { add_waiter(4, std::move(callback)); }

    // The changes of an accept in sending order: recipients to add, to
    // delete, header fields to add, change and insert, the new body.
    static std::vector<ks::milter::modification_t> modification_list(const accept_t& accept);

protected:
    void on_coroutine_finished() override;
    void on_coroutine_error() override;
    void on_coroutine_yield() override;
    void on_coroutine_resume() override;

private:
    using pending_t = std::variant<stage_callback_t, final_callback_t>;
    struct timer_t;

    void add_waiter(int stage, std::function<void()> callback);
    void wake(int stage);
    void set_pending(pending_t callback);
    void schedule_answer();
    void answer_session();
    void cancel_waiters();
    // Ends an undecided run without the hook: TEMPFAIL, an error count and
    // the hook-error event, then the answer the MTA waits for.
    void fail_run(const std::string& text);
    void on_decision_timeout();
    void report_mail_event(const ks::lua::kestrad::context_summary_t& summary, const std::string& incident_text,
                           const std::string& error_text);
    void report_incident(const ks::lua::kestrad::context_summary_t& summary, int action);
    void log_line(int level, const std::string& text) const;

    boost::asio::io_context& io_;
    stat_collector_t& stat_collector_;
    incident_sender_t& incident_sender_;
    mail_event_sender_t& mail_event_sender_;
    const boost::filesystem::path& message_dir_;
    std::string id_;
    ks::memory::buffer_t message_;
    std::shared_ptr<context_t> context_;
    std::multimap<int, std::function<void()>> waiters_;
    zx::lua::registry_ref_t context_ref_;
    ks::lua::kestrad::log_prefix_t log_prefix_;
    std::optional<verdict_t> verdict_;
    std::optional<pending_t> pending_callback_;
    std::uint64_t scan_start_ = 0;
    std::unique_ptr<timer_t> timer_;
};

// What the milter service's factory does: the configured milter_hook behind
// the wrapper that adds the modifier's changes to its result, made into the
// driver of one message. Throws when the wrapper cannot be made.
std::unique_ptr<driver_t> make_driver(boost::asio::io_context& io, lua_State* state,
                                      driver_t::stat_collector_t& stat_collector,
                                      driver_t::incident_sender_t& incident_sender,
                                      driver_t::mail_event_sender_t& mail_event_sender,
                                      const boost::filesystem::path& message_dir, std::string id);

}  // namespace ks::lua::milter
