// The context of one message of the milter entrance and its Lua face, the ctx
// object milter_hook receives. The driver hands it the connection facts, the
// greeting, the sender, the recipients and the finished message as the MTA
// sends them; a field whose stage has not come suspends the reading coroutine
// until it has. Once the verdict is out the context is cancelled, so a script
// coroutine still waiting ends with "Context canceled" instead of hanging.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "filters/milter/records.hpp"
#include "lua/summary.hpp"

struct lua_State;

namespace ks::memory {
class const_buffer_t;
}
namespace ks::lua::kestrad {
class mime_message_t;
}

namespace ks::lua::milter {

class context_t : public ks::lua::kestrad::collectable_t {
public:
    // Implemented by the driver. Each wait stores the callback and runs it
    // once: after its stage's data is in the context, or after the cancel.
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        virtual void wait_for_connect(std::function<void()> callback) = 0;      // stage 0
        virtual void wait_for_helo(std::function<void()> callback) = 0;         // stage 1
        virtual void wait_for_mail_from(std::function<void()> callback) = 0;    // stage 2
        virtual void wait_for_recipients(std::function<void()> callback) = 0;   // stage 3
        virtual void wait_for_message(std::function<void()> callback) = 0;      // stage 4
    };

    context_t(delegate_t* delegate, std::string session_id);
    ~context_t() override;

    void set_connect(const ks::milter::connect_info_t& connect) { connect_ = connect; }
    void set_helo(std::string helo) { helo_ = std::move(helo); }
    void set_mail_from(ks::milter::mail_from_t mail_from) { mail_from_ = std::move(mail_from); }
    void set_recipients(std::vector<ks::milter::recipient_t> recipients) { recipients_ = std::move(recipients); }
    // Parses the message at once; a parsing error is thrown and leaves the
    // earlier parsed message, if any, in place.
    void set_message(ks::memory::const_buffer_t message);

    // Final: every waiting field raises "Context canceled" from now on.
    void cancel() noexcept { delegate_ = nullptr; }
    bool is_cancelled() const noexcept { return delegate_ == nullptr; }
    void check_cancelled(lua_State* state) const;

    delegate_t* delegate() const noexcept { return delegate_; }
    const std::string& session_id() const noexcept { return session_id_; }
    const std::optional<ks::milter::connect_info_t>& connect() const noexcept { return connect_; }
    const std::optional<std::string>& helo() const noexcept { return helo_; }
    const std::optional<ks::milter::mail_from_t>& mail_from() const noexcept { return mail_from_; }
    const std::optional<std::vector<ks::milter::recipient_t>>& recipients() const noexcept { return recipients_; }
    const std::shared_ptr<ks::lua::kestrad::mime_message_t>& parsed_message() const noexcept {
        return parsed_message_;
    }

    void fill_summary(ks::lua::kestrad::context_summary_t& summary) override;

private:
    delegate_t* delegate_;
    std::string session_id_;
    std::optional<ks::milter::connect_info_t> connect_;
    std::optional<std::string> helo_;
    std::optional<ks::milter::mail_from_t> mail_from_;
    std::optional<std::vector<ks::milter::recipient_t>> recipients_;
    std::shared_ptr<ks::lua::kestrad::mime_message_t> parsed_message_;
};

// Pushes the ctx object (a read-only proxy) of the context.
void push_context(lua_State* state, std::shared_ptr<context_t> context);

// ctx.sender: hostname, family, port (when known) and ip (when the address
// text is an IP address).
void push_sender_table(lua_State* state, const ks::milter::connect_info_t& connect);

}  // namespace ks::lua::milter
