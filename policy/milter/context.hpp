// The context of one message of the milter entrance and its Lua face, the ctx
// object milter_hook receives: the twin of the SMTP context, fed by the milter
// session's stages (connect, HELO, sender, recipients, message).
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
    // Implemented by the driver; each wait runs its callback once, after the
    // stage's data is stored or after the context has been cancelled.
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        virtual void wait_for_connect(std::function<void()> callback) = 0;
        virtual void wait_for_helo(std::function<void()> callback) = 0;
        virtual void wait_for_mail_from(std::function<void()> callback) = 0;
        virtual void wait_for_recipients(std::function<void()> callback) = 0;
        virtual void wait_for_message(std::function<void()> callback) = 0;
    };

    context_t(delegate_t* delegate, std::string session_id);
    ~context_t() override;

    void set_connect(const ks::milter::connect_info_t& info) { connect_ = info; }
    void set_helo(std::string helo) { helo_ = std::move(helo); }
    void set_mail_from(ks::milter::mail_from_t mail_from) { mail_from_ = std::move(mail_from); }
    void set_recipients(std::vector<ks::milter::recipient_t> recipients) { recipients_ = std::move(recipients); }
    // What parses the message with the facts known so far, to run here or on
    // another thread: it owns what it reads. Its result goes to
    // set_parsed_message; a parsing error is thrown.
    std::function<std::shared_ptr<ks::lua::kestrad::mime_message_t>()> parser(
        ks::memory::const_buffer_t message) const;
    void set_parsed_message(std::shared_ptr<ks::lua::kestrad::mime_message_t> parsed)
    {
        parsed_message_ = std::move(parsed);
    }

    void cancel() noexcept { delegate_ = nullptr; }
    bool is_cancelled() const noexcept { return delegate_ == nullptr; }
    void check_cancelled(lua_State* state) const;

    delegate_t* delegate() const noexcept { return delegate_; }
    const std::string& session_id() const noexcept { return session_id_; }
    const std::optional<ks::milter::connect_info_t>& connect() const noexcept { return connect_; }
    const std::optional<std::string>& helo() const noexcept { return helo_; }
    const std::optional<ks::milter::mail_from_t>& mail_from() const noexcept { return mail_from_; }
    const std::optional<std::vector<ks::milter::recipient_t>>& recipients() const noexcept { return recipients_; }
    const std::shared_ptr<ks::lua::kestrad::mime_message_t>& parsed_message() const noexcept { return parsed_message_; }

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

void push_context(lua_State* state, std::shared_ptr<context_t> context);
// The registry metatable of the ctx userdata; part of preparing the state.
void install_context_metatable(lua_State* state);

// The fields a hook reads from ctx, as the reference lists them.
std::vector<std::string> context_field_names();

}  // namespace ks::lua::milter
