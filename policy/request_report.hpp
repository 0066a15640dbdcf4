// What the spamd and rspamd report drivers do alike around one hook run:
// the answer time limit, the counts, the incident for spam, the statistics
// event, the request's log line and the failure texts. Each driver keeps its
// own result record and callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "lua/mail_event_sender.hpp"
#include "lua/zx/coroutine.hpp"
#include "lua/zx/registry_ref.hpp"
#include "policy/hook_support.hpp"
#include "policy/request_hook.hpp"

namespace boost::asio {
class io_context;
}
namespace boost::system {
class error_code;
}
namespace ks::lua::kestrad {
class context_summary_t;
}
namespace ks::memory {
class const_buffer_t;
}
namespace ase {
class ProtocolInfo;
}

namespace ks::lua::policy {

// The message of a request: left in the request until it is parsed, then
// kept for the parse and for a parse on another thread beforehand (whose
// failure parsed() throws again where the hook reads it).
class request_message_t {
public:
    // info gives the envelope facts of the parse; source outlives this.
    request_message_t(ks::memory::const_buffer_t& source, std::function<ase::ProtocolInfo()> info);
    ~request_message_t();

    std::size_t size() const noexcept;
    // Parsed on first use; throws when the bytes cannot be parsed.
    parsed_message_ptr_t parsed();
    std::function<parsed_message_ptr_t()> parser();
    void set_parsed(parsed_message_ptr_t parsed) noexcept { parsed_ = std::move(parsed); }
    // What the parser threw: parsed() throws it again instead of parsing on the loop.
    void set_parse_error(std::exception_ptr error) noexcept { parse_error_ = std::move(error); }

private:
    const std::shared_ptr<const ks::memory::const_buffer_t>& bytes();

    ks::memory::const_buffer_t* source_;
    std::function<ase::ProtocolInfo()> info_;
    std::shared_ptr<const ks::memory::const_buffer_t> bytes_;
    parsed_message_ptr_t parsed_;
    std::exception_ptr parse_error_;
};

class request_report_t {
public:
    struct score_t {
        bool is_spam = false;
        double score = 0.0;
        double threshold = 0.0;
    };

    // hook: "spamd" or "rspamd" in the failure texts; log_prefix: the whole
    // prefix of the driver's lines, id included; event_interface: the
    // ca::MailEvent interface of the entrance.
    request_report_t(boost::asio::io_context& io, request_stats_t& stats, incident_sender_t& incidents,
                     ks::lua::kestrad::mail_event_sender_t& events, int event_interface, const char* hook,
                     std::string log_prefix);
    ~request_report_t();
    request_report_t(const request_report_t&) = delete;
    request_report_t& operator=(const request_report_t&) = delete;

    void count_request();

    // Resumes the hook (its ctx waits on the thread's stack) under the
    // answer time limit; expired runs when the limit passes first, never
    // once co is gone. A message above loop_parse_limit is parsed on a
    // worker first and the hook starts after; the limit runs from now.
    void start(zx::lua::coroutine_t& co, std::chrono::milliseconds limit, std::function<void()> expired,
               request_message_t& message);
    void cancel_timer() noexcept;
    // The driver's end: the limit stopped, the ctx let go and collected at
    // once with what hangs on it (the parsed message and its file).
    void release(zx::lua::registry_ref_t& context_ref);

    // A readable result: counted passed or rejected (with an incident for
    // spam), the statistics event and the log line.
    void report_result(const ks::lua::kestrad::context_summary_t& summary,
                       const std::variant<std::string, bool>& incident, const score_t& score);
    // A failed run: counted as an error, with the statistics event; a
    // reporting failure is swallowed, the client still gets its answer.
    void report_failure(const ks::lua::kestrad::context_summary_t& summary, const std::string& incident_text,
                        const std::string& error_text) noexcept;

    std::string invalid_value_text(const std::string& what) const;
    std::string hook_error_text(const ks::lua::kestrad::context_summary_t& summary, const std::string& text) const;
    static std::string timeout_text(std::chrono::milliseconds limit);

    // Runs handler later from the event loop, never from the caller's stack.
    void post(std::function<void()> handler);

private:
    struct timer_t;

    void report_mail_event(const ks::lua::kestrad::context_summary_t& summary, const std::string& incident_text,
                           const std::string& error_text);

    boost::asio::io_context& io_;
    request_stats_t& stats_;
    incident_sender_t& incidents_;
    ks::lua::kestrad::mail_event_sender_t& events_;
    int event_interface_;
    const char* hook_;
    std::string log_prefix_;
    std::uint64_t scan_start_ = 0;
    std::unique_ptr<timer_t> timer_;
};

}  // namespace ks::lua::policy
