// The milter session of one MTA connection: keeps the protocol state, the
// connection facts, macros and envelope, feeds one decision driver per
// message stage by stage and turns its answers into replies and message
// changes. Nothing is queued or relayed: the verdict goes back to the MTA.
#pragma once

#include "filters/milter/action.hpp"
#include "filters/milter/ipc.hpp"
#include "filters/milter/records.hpp"
#include "foundation/callback_wrapper.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ks::util {
class stream_socket_t;
}

namespace ks::milter {

class client_t : public ipc_t::delegate_t, private ks::util::callback_wrapper_t {
public:
    enum state_t : int {
        STATE_OPTNEG = 0,
        STATE_CONNECT = 1,
        STATE_HELO = 2,
        STATE_MAIL = 3,
        STATE_RCPT = 4,
        STATE_HEADER = 5,
        STATE_EOH = 6,
        STATE_BODY = 7,
    };

    // The decision maker of one message. Stage operations are answered
    // through their callback, at most once, normally from a later turn of
    // the event loop; an exception ends the session. The session may
    // destroy the driver inside any callback, so calling it is the driver's
    // last act on that path.
    class driver_t {
    public:
        using stage_callback_t = std::function<void(std::exception_ptr, action_t)>;
        using final_callback_t = std::function<void(std::exception_ptr, std::vector<modification_t>, action_t)>;

        virtual ~driver_t() = default;
        // A received macro batch or a stored map replayed to a new driver.
        virtual void on_macros(char code, const macro_map_t& macros) = 0;
        virtual void on_connect(connect_info_t info) = 0;
        // Empty when the MTA sent no HELO.
        virtual void on_helo(std::string name) = 0;
        virtual void on_mail_from(mail_from_t mail_from, stage_callback_t callback) = 0;
        // All recipients of the message at once.
        virtual void on_recipients(std::vector<recipient_t> recipients, stage_callback_t callback) = 0;
        // The header section in received order.
        virtual void on_headers(std::vector<header_t> headers, stage_callback_t callback) = 0;
        // The bytes are valid during the call only.
        virtual void on_body_chunk(const char* data, std::size_t size, stage_callback_t callback) = 0;
        // The modifications in sending order, then the final action.
        virtual void on_end_of_body(const char* data, std::size_t size, final_callback_t callback) = 0;
    };

    class driver_factory_t {
    public:
        virtual ~driver_factory_t() = default;
        // Asked when the MTA announces a connection and for each further
        // message; may throw, which ends the session. actions are the
        // negotiated action bits: changes outside them are refused with
        // TEMPFAIL, so a driver that counts its verdicts must know them.
        virtual std::unique_ptr<driver_t> make_driver(const std::string& id, std::uint32_t actions) = 0;
    };

    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        // The session has ended; the owner destroys it inside the call.
        virtual void on_finished() = 0;
    };

    // Reading starts at once; the first packet must be SMFIC_OPTNEG.
    client_t(delegate_t& delegate, std::unique_ptr<ks::util::stream_socket_t> socket, driver_factory_t& factory,
             std::string id);
    client_t(const client_t&) = delete;
    client_t& operator=(const client_t&) = delete;
    // Destroys the driver; completions it would still deliver do nothing.
    ~client_t() override;

    state_t state() const noexcept { return state_; }
    std::uint32_t actions() const noexcept { return actions_; }
    const macro_map_t& connect_macros() const noexcept { return connect_macros_; }
    const macro_map_t& helo_macros() const noexcept { return helo_macros_; }
    const macro_map_t& mail_macros() const noexcept { return mail_macros_; }

    // "STATE_OPTNEG" ... "STATE_BODY", "STATE_UNKNOWN" for any other value.
    static const char* state_name(int state) noexcept;
    // Whether a version macro ("v") names a Postfix whose reply parser wants
    // an enhanced status code in every reply text.
    static bool is_old_postfix(const macro_map_t& connect_macros);
    // The reply text with an enhanced status code in front when the old
    // Postfix needs one ("5.0.0 text" for a 5xx code without one).
    static std::string fix_reply_text(const char* code, const std::string& text);
    // Whether Postfix takes the reply: a 4xx or 5xx code, a text of one line
    // (no CR, LF or NUL) and, when the text starts with a digit, the same
    // class in the text. Postfix drops the filter connection for any other.
    static bool valid_replycode(const char* code, const std::string& text);

private:
    // ipc_t::delegate_t
    void on_abort() override;
    void on_body(const char* data, std::size_t size) override;
    void on_connect(std::string host, char family, std::optional<std::uint16_t> port, std::string address) override;
    void on_macro(char command, std::vector<std::pair<std::string, std::string>> macros) override;
    void on_end_of_body(const char* data, std::size_t size) override;
    void on_helo(std::string name) override;
    void on_header(std::string name, std::string value) override;
    void on_mail(std::string sender, std::vector<std::string> arguments) override;
    void on_end_of_headers() override;
    void on_optneg(std::uint32_t version, std::uint32_t actions, std::uint32_t protocol) override;
    void on_rcpt(std::string recipient, std::vector<std::string> arguments) override;
    void on_quit() override;
    void on_data() override;
    void on_unknown(std::string command) override;
    void on_link_error(std::exception_ptr error) override;

    // What follows a continue_t answer besides the state change.
    enum class then_t { nothing, headers };

    [[noreturn]] void protocol_violation(const std::string& text) const;
    void expect_equal(state_t want) const;
    void expect_reply_not_pending() const;
    void add_header(std::string name, std::string value);
    bool ensure_driver();
    void replay_to_new_driver(bool with_helo_macros, bool with_helo);
    driver_t::stage_callback_t stage_callback(state_t next, then_t then = then_t::nothing);
    driver_t::final_callback_t final_callback();
    void on_stage_result(std::exception_ptr error, action_t action, state_t next, then_t then);
    void on_end_of_body_result(std::exception_ptr error, std::vector<modification_t> modifications, action_t action);
    void hand_recipients(state_t next, then_t then);
    void hand_headers();
    void send_modification(const modification_t& m);
    void send_action(const action_t& action);
    void reset();
    void finish();
    void log(int level, const std::string& text) const;

    delegate_t* delegate_;
    std::unique_ptr<ipc_t> link_;
    driver_factory_t* factory_;
    std::string id_;
    std::unique_ptr<driver_t> driver_;
    std::uint32_t actions_ = 0;
    std::uint32_t protocol_ = 0;
    macro_map_t connect_macros_;
    macro_map_t helo_macros_;
    macro_map_t mail_macros_;
    std::optional<connect_info_t> connect_info_;
    std::optional<std::string> helo_;
    std::optional<mail_from_t> mail_from_;
    std::optional<std::vector<recipient_t>> recipients_;
    std::optional<std::vector<header_t>> headers_;
    state_t state_ = STATE_OPTNEG;
    // A stage callback is out; the MTA waits for its reply.
    bool reply_pending_ = false;
    std::size_t header_bytes_ = 0;
};

}  // namespace ks::milter
