// The context of one message of the SMTP entrance and its Lua face, the ctx
// object smtp_hook receives. A field whose data has not arrived suspends the
// reading coroutine until the driver has it; a field once read is kept in the
// ctx table, where the summary and later reads find it.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lua/summary.hpp"

struct lua_State;

namespace ks::memory {
class const_buffer_t;
}
namespace ks::smtp {
struct connect_t;
struct envelope_t;
}  // namespace ks::smtp
namespace ks::smtp::proc {
class cache_factory_t;
}
namespace ks::lua::kestrad {
class mime_message_t;
}

namespace ks::lua::smtp {

class context_t : public ks::lua::kestrad::collectable_t {
public:
    // Implemented by the driver. Each wait stores the callback and runs it
    // once, later, after the data of its stage is in the context.
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        virtual void wait_for_connect(std::function<void()> callback) = 0;
        virtual void wait_for_envelope(std::function<void()> callback) = 0;
        virtual void wait_for_mail(std::function<void()> callback) = 0;
    };

    context_t(delegate_t* delegate, std::weak_ptr<ks::smtp::proc::cache_factory_t> cache_factory,
              std::shared_ptr<const std::string> session_id);
    ~context_t() override;

    void set_connect(std::shared_ptr<const ks::smtp::connect_t> connect) { connect_ = std::move(connect); }
    void set_envelope(std::shared_ptr<const ks::smtp::envelope_t> envelope) { envelope_ = std::move(envelope); }
    void set_mail(std::shared_ptr<ks::memory::const_buffer_t> message) { message_ = std::move(message); }

    // Final: every waiting field raises "Context canceled" from now on.
    void cancel() noexcept { delegate_ = nullptr; }
    bool is_cancelled() const noexcept { return delegate_ == nullptr; }
    void check_cancelled(lua_State* state) const;

    delegate_t* delegate() const noexcept { return delegate_; }
    const std::shared_ptr<const std::string>& session_id() const noexcept { return session_id_; }
    const std::shared_ptr<const ks::smtp::connect_t>& connect() const noexcept { return connect_; }
    const std::shared_ptr<const ks::smtp::envelope_t>& envelope() const noexcept { return envelope_; }
    const std::shared_ptr<ks::memory::const_buffer_t>& message() const noexcept { return message_; }

    // The message parsed on first demand; empty while it has not arrived.
    // Parsing errors are thrown, the parser's on another thread included.
    std::shared_ptr<ks::lua::kestrad::mime_message_t> parsed_message();
    // The same parse of a message not yet set, to run on another thread: it
    // holds its own copies of what it reads. The message and its parse go in
    // together, with set_mail and set_parsed_message.
    std::function<std::shared_ptr<ks::lua::kestrad::mime_message_t>()> parser(
        std::shared_ptr<ks::memory::const_buffer_t> message) const;
    void set_parsed_message(std::shared_ptr<ks::lua::kestrad::mime_message_t> parsed)
    {
        parsed_message_ = std::move(parsed);
    }
    // What that parse threw, thrown again where the hook reads the message,
    // instead of parsing once more on the loop.
    void set_parse_error(std::exception_ptr error) noexcept { parse_error_ = std::move(error); }

    void fill_summary(ks::lua::kestrad::context_summary_t& summary) override;

private:
    delegate_t* delegate_;
    std::weak_ptr<ks::smtp::proc::cache_factory_t> cache_factory_;
    std::shared_ptr<const std::string> session_id_;
    std::shared_ptr<const ks::smtp::connect_t> connect_;
    std::shared_ptr<const ks::smtp::envelope_t> envelope_;
    std::shared_ptr<ks::memory::const_buffer_t> message_;
    std::shared_ptr<ks::lua::kestrad::mime_message_t> parsed_message_;
    std::exception_ptr parse_error_;
};

// Pushes the ctx object (a read-only proxy) of the context.
void push_context(lua_State* state, std::shared_ptr<context_t> context);
// The registry metatable of the ctx userdata; part of preparing the state.
void install_context_metatable(lua_State* state);

// The fields a hook reads from ctx, as the reference lists them.
std::vector<std::string> context_field_names();

}  // namespace ks::lua::smtp
