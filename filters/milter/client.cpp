#include "filters/milter/client.hpp"

#include "filters/milter/protocol.hpp"
#include "foundation/log_escape.hpp"
#include "foundation/zx/error.hpp"
#include "foundation/zx/log.hpp"
#include "foundation/stream_socket.hpp"

#include "error.pb.h"

#include <boost/asio/error.hpp>
#include <boost/regex.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>

namespace ks::milter {

using zx::util::log_level_t;

namespace {

// "<a@b>" -> "a@b"; anything else as it is.
std::string strip_brackets(std::string address)
{
    if (address.size() > 1 && address.front() == '<' && address.back() == '>')
        return address.substr(1, address.size() - 2);
    return address;
}

macro_map_t::iterator find_macro(macro_map_t& map, const std::string& name)
{
    return std::lower_bound(map.begin(), map.end(), name,
                            [](const auto& entry, const std::string& key) { return entry.first < key; });
}

const std::string* lookup_macro(const macro_map_t& map, const std::string& name)
{
    auto it = std::lower_bound(map.begin(), map.end(), name,
                               [](const auto& entry, const std::string& key) { return entry.first < key; });
    if (it == map.end() || it->first != name)
        return nullptr;
    return &it->second;
}

bool parse_unsigned(const std::string& text, unsigned long long& out)
{
    const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

}  // namespace

client_t::client_t(delegate_t& delegate, std::unique_ptr<ks::util::stream_socket_t> socket, driver_factory_t& factory,
                   std::string id)
    : delegate_(&delegate), factory_(&factory), id_(std::move(id))
{
    link_ = std::make_unique<ipc_t>(*this, std::move(socket), id_);
}

client_t::~client_t()
{
    invalidate_callbacks();
    driver_.reset();
}

const char* client_t::state_name(int state) noexcept
{
    static const char* const names[] = {"STATE_OPTNEG", "STATE_CONNECT", "STATE_HELO", "STATE_MAIL",
                                        "STATE_RCPT",   "STATE_HEADER",  "STATE_EOH",  "STATE_BODY"};
    if (state < 0 || state >= static_cast<int>(std::size(names)))
        return "STATE_UNKNOWN";
    return names[state];
}

void client_t::log(int level, const std::string& text) const
{
    if (zx::util::get_log_level() <= level)
        zx::util::log(static_cast<log_level_t>(level), "Milter client " + id_ + ": " + text);
}

// Thrown out of a command handler: the wire layer catches it, drops the
// link and reports it to on_link_error. Nothing is replied.
void client_t::protocol_violation(const std::string& text) const
{
    throw cf_exception_t(cf_make_error_code(zx::EC_PROTOCOL_VIOLATION), text);
}

void client_t::expect_equal(state_t want) const
{
    if (state_ != want)
        protocol_violation(std::string("Bad state: must equal ") + state_name(want) + ", not " + state_name(state_));
}

// The MTA waits for the reply to each command before it sends the next one
// (only macros go ahead unanswered); a command that overtakes a pending
// reply would get the reply meant for another.
void client_t::expect_reply_not_pending() const
{
    if (reply_pending_)
        protocol_violation(std::string("Bad state: command received while a reply is pending in ") +
                           state_name(state_));
}

// True when a driver was made now; a new one is given what the earlier
// stages of the connection brought.
bool client_t::ensure_driver()
{
    if (driver_)
        return false;
    driver_ = factory_->make_driver(id_, actions_);
    return true;
}

void client_t::replay_to_new_driver(bool with_helo_macros, bool with_helo)
{
    driver_->on_macros(command::connect, connect_macros_);
    // Connect info is there: every stage that makes a driver follows CONNECT.
    driver_->on_connect(*connect_info_);
    if (with_helo_macros)
        driver_->on_macros(command::helo, helo_macros_);
    if (with_helo && helo_)
        driver_->on_helo(*helo_);
}

void client_t::on_optneg(std::uint32_t version, std::uint32_t actions, std::uint32_t protocol)
{
    expect_equal(STATE_OPTNEG);
    // The MTA's protocol flags are not taken up: it sends every command and
    // waits for a reply to each.
    actions_ = actions & action_bit::known;
    protocol_ = 0;
    state_ = STATE_CONNECT;
    link_->send_optneg(version, actions_, protocol_);
}

void client_t::on_macro(char code, std::vector<std::pair<std::string, std::string>> macros)
{
    if (driver_)
        driver_->on_macros(code, macros);
    macro_map_t* target = nullptr;
    macro_map_t* others[2] = {};
    switch (code) {
    case command::connect:
        target = &connect_macros_, others[0] = &helo_macros_, others[1] = &mail_macros_;
        break;
    case command::helo:
        target = &helo_macros_, others[0] = &connect_macros_, others[1] = &mail_macros_;
        break;
    case command::mail:
        target = &mail_macros_, others[0] = &connect_macros_, others[1] = &helo_macros_;
        break;
    default:
        return;
    }
    // A name lives in the map of the latest stage that sent it.
    for (auto& [name, value] : macros) {
        for (macro_map_t* other : others) {
            auto it = find_macro(*other, name);
            if (it != other->end() && it->first == name)
                other->erase(it);
        }
        auto it = find_macro(*target, name);
        if (it != target->end() && it->first == name) {
            it->second = std::move(value);
        } else {
            if (target->size() >= limits::max_macros)
                protocol_violation("Too many macros");
            target->emplace(it, std::move(name), std::move(value));
        }
    }
}

void client_t::on_connect(std::string host, char family, std::optional<std::uint16_t> port, std::string address)
{
    expect_reply_not_pending();
    expect_equal(STATE_CONNECT);
    connect_info_ = connect_info_t{std::move(host), family, port, std::move(address)};
    if (ensure_driver())
        replay_to_new_driver(false, false);
    link_->send_continue();
    state_ = STATE_HELO;
}

void client_t::on_helo(std::string name)
{
    expect_reply_not_pending();
    if (state_ < STATE_HELO)
        protocol_violation(std::string("Bad state: must follow STATE_CONNECT but is ") + state_name(state_));
    // A new greeting ends any message under way.
    if (state_ > STATE_HELO)
        reset();
    if (ensure_driver())
        replay_to_new_driver(true, false);
    helo_ = name;
    driver_->on_helo(std::move(name));
    link_->send_continue();
    state_ = STATE_MAIL;
}

void client_t::on_mail(std::string sender, std::vector<std::string> arguments)
{
    expect_reply_not_pending();
    if (state_ < STATE_HELO)
        protocol_violation(std::string("Bad state: must follow STATE_CONNECT but is ") + state_name(state_));
    if (state_ > STATE_MAIL)
        protocol_violation(std::string("Bad state: must precede STATE_RCPT but is ") + state_name(state_));
    const bool made = ensure_driver();
    if (made)
        replay_to_new_driver(true, true);
    // Every driver sees a greeting stage, also when the MTA sent none: the
    // hook may wait for it. That holds for the drivers of later messages
    // of a connection without HELO too.
    if (state_ == STATE_HELO || (made && !helo_))
        driver_->on_helo(std::string());
    mail_from_ = mail_from_t{strip_brackets(std::move(sender)), std::move(arguments)};
    if (made)
        driver_->on_macros(command::mail, mail_macros_);
    reply_pending_ = true;
    // Each stage's data goes to the driver once: moved, not copied.
    driver_->on_mail_from(std::move(*mail_from_), stage_callback(STATE_RCPT));
}

void client_t::on_rcpt(std::string recipient, std::vector<std::string> arguments)
{
    expect_reply_not_pending();
    expect_equal(STATE_RCPT);
    if (!recipients_)
        recipients_.emplace();
    if (recipients_->size() >= limits::max_recipients)
        protocol_violation("Too many recipients");
    recipients_->push_back(recipient_t{strip_brackets(std::move(recipient)), std::move(arguments)});
    link_->send_continue();
}

void client_t::hand_recipients(state_t next, then_t then)
{
    // In STATE_RCPT the driver exists: MAIL made it and only a reset drops it.
    reply_pending_ = true;
    driver_->on_recipients(recipients_ ? std::move(*recipients_) : std::vector<recipient_t>{},
                           stage_callback(next, then));
}

void client_t::hand_headers()
{
    reply_pending_ = true;
    driver_->on_headers(std::move(*headers_), stage_callback(STATE_BODY));
}

void client_t::on_data()
{
    expect_reply_not_pending();
    expect_equal(STATE_RCPT);
    headers_.emplace();
    hand_recipients(STATE_HEADER, then_t::nothing);
}

void client_t::on_header(std::string name, std::string value)
{
    expect_reply_not_pending();
    if (!headers_) {
        // No DATA came: the first field hands the recipients over and is
        // answered by the driver.
        expect_equal(STATE_RCPT);
        headers_.emplace();
        add_header(std::move(name), std::move(value));
        hand_recipients(STATE_HEADER, then_t::nothing);
        return;
    }
    expect_equal(STATE_HEADER);
    add_header(std::move(name), std::move(value));
    link_->send_continue();
}

void client_t::add_header(std::string name, std::string value)
{
    header_bytes_ += name.size() + value.size();
    if (header_bytes_ > limits::max_header_bytes)
        protocol_violation("Header section too large");
    headers_->push_back(header_t{std::move(name), std::move(value)});
}

void client_t::on_end_of_headers()
{
    expect_reply_not_pending();
    if (state_ < STATE_RCPT)
        protocol_violation(std::string("Bad state: must follow STATE_RCPT but is ") + state_name(state_));
    if (state_ > STATE_EOH)
        protocol_violation(std::string("Bad state: must precede STATE_BODY but is ") + state_name(state_));
    if (!headers_) {
        // Neither DATA nor a field came: the driver still gets the
        // recipients before the header section, and EOH is answered only
        // after both.
        headers_.emplace();
        hand_recipients(STATE_HEADER, then_t::headers);
        return;
    }
    hand_headers();
}

void client_t::on_body(const char* data, std::size_t size)
{
    expect_reply_not_pending();
    expect_equal(STATE_BODY);
    reply_pending_ = true;
    driver_->on_body_chunk(data, size, stage_callback(STATE_BODY));
}

void client_t::on_end_of_body(const char* data, std::size_t size)
{
    expect_reply_not_pending();
    expect_equal(STATE_BODY);
    reply_pending_ = true;
    driver_->on_end_of_body(data, size, final_callback());
}

void client_t::on_abort()
{
    if (state_ < STATE_HELO)
        protocol_violation(std::string("Bad state: must follow STATE_CONNECT but is ") + state_name(state_));
    reset();
}

void client_t::on_unknown(std::string command)
{
    // Postfix sends every SMTP command it did not recognise and waits for
    // the answer; the hook has no say in it.
    expect_reply_not_pending();
    if (state_ < STATE_HELO)
        protocol_violation(std::string("Bad state: must follow STATE_CONNECT but is ") + state_name(state_));
    link_->send_continue();
}

void client_t::on_quit()
{
    log(1, "client quit; closing connection");
    finish();
}

void client_t::on_link_error(std::exception_ptr error)
{
    if (cf_error_code_of_ptr(error) == boost::asio::error::eof)
        log(1, "disconnected");
    else
        log(1, cf_exception_ptr_text(error));
    log(1, "closing connection");
    finish();
}

void client_t::finish()
{
    link_.reset();
    delegate_->on_finished();  // destroys this
}

client_t::driver_t::stage_callback_t client_t::stage_callback(state_t next, then_t then)
{
    return wrap([this, next, then](std::exception_ptr error, action_t action) {
        on_stage_result(error, std::move(action), next, then);
    });
}

client_t::driver_t::final_callback_t client_t::final_callback()
{
    return wrap([this](std::exception_ptr error, std::vector<modification_t> modifications, action_t action) {
        on_end_of_body_result(error, std::move(modifications), std::move(action));
    });
}

void client_t::on_stage_result(std::exception_ptr error, action_t action, state_t next, then_t then)
{
    reply_pending_ = false;
    if (error) {
        on_link_error(error);
        return;
    }
    if (std::holds_alternative<continue_t>(action)) {
        if (then == then_t::headers) {
            // The recipients of an EOH without header fields are through;
            // the header section answers the EOH.
            state_ = next;
            hand_headers();
            return;
        }
        link_->send_continue();
        state_ = next;
        return;
    }
    send_action(action);
    reset();
}

void client_t::send_modification(const modification_t& m)
{
    if (!allowed(m, actions_))
        throw std::runtime_error(not_allowed_text(m));
    std::visit(
        [this](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, addrcpt_t>)
                link_->send_add_recipient(v.recipient);
            else if constexpr (std::is_same_v<T, delrcpt_t>)
                link_->send_delete_recipient(v.recipient);
            else if constexpr (std::is_same_v<T, replbody_t>)
                link_->send_replace_body(v.body);
            else if constexpr (std::is_same_v<T, addheader_t>)
                link_->send_add_header(v.name, v.value);
            else if constexpr (std::is_same_v<T, chgheader_t>)
                link_->send_change_header(v.index, v.name, v.value);
            else
                link_->send_insert_header(v.index, v.name, v.value);
        },
        m);
}

void client_t::on_end_of_body_result(std::exception_ptr error, std::vector<modification_t> modifications,
                                     action_t action)
{
    reply_pending_ = false;
    if (error) {
        on_link_error(error);
        return;
    }
    {
        // The changes and the verdict leave in one write.
        ipc_t::batch_t batch(*link_);
        try {
            for (const auto& m : modifications)
                send_modification(m);
        } catch (const std::exception& e) {
            // What went out stays out; the rest is dropped and the message
            // tempfailed rather than accepted half-changed.
            log(3, e.what());
            if (!std::holds_alternative<tempfail_t>(action))
                action = tempfail_t{};
        }
        send_action(action);
    }
    reset();
}

void client_t::send_action(const action_t& action)
{
    switch (action.index()) {
    case 0:
        link_->send_accept();
        return;
    case 1:
        link_->send_continue();
        return;
    case 2:
        link_->send_discard();
        return;
    case 3:
        link_->send_reject();
        return;
    case 4:
        link_->send_tempfail();
        return;
    default:
        break;
    }
    const auto& reply = std::get<replycode_t>(action);
    const std::string text = is_old_postfix(connect_macros_) ? fix_reply_text(reply.code, reply.text) : reply.text;
    if (!valid_replycode(reply.code, text)) {
        log(3, "Invalid reply code " + ks::util::log_escape(std::string_view(reply.code, 3)) + " with text \"" +
                   ks::util::log_escape(text) + "\"; replying TEMPFAIL instead");
        link_->send_tempfail();
        return;
    }
    link_->send_replycode(reply.code, text);
}

void client_t::reset()
{
    mail_macros_.clear();
    mail_from_.reset();
    recipients_.reset();
    headers_.reset();
    header_bytes_ = 0;
    state_ = STATE_MAIL;
    reply_pending_ = false;
    // An answer of the dropped driver that is still under way does nothing.
    invalidate_callbacks();
    driver_.reset();
}

bool client_t::is_old_postfix(const macro_map_t& connect_macros)
{
    const std::string* version = lookup_macro(connect_macros, "v");
    if (version == nullptr)
        return false;
    static const boost::regex pattern("postfix\\s+(\\d+)\\.(\\d+)(?:\\.(\\d+))?", boost::regex::icase);
    boost::smatch m;
    if (!boost::regex_match(*version, m, pattern))
        return false;
    unsigned long long major = 0, minor = 0, patch = 0;
    if (!parse_unsigned(m[1].str(), major) || !parse_unsigned(m[2].str(), minor))
        return false;
    if (m[3].matched && !parse_unsigned(m[3].str(), patch))
        return false;
    if (major <= 1)
        return true;
    if (major != 2)
        return false;
    return (minor == 5 && patch <= 14) || (minor == 6 && patch <= 11) || (minor == 7 && patch <= 5) ||
           (minor == 8 && patch <= 4);
}

std::string client_t::fix_reply_text(const char* code, const std::string& text)
{
    static const boost::regex enhanced("\\d\\.\\d+\\.\\d+(?:\\s[\\s\\S]*)?");
    if (boost::regex_match(text, enhanced))
        return text;
    if (code[0] == '2' || code[0] == '4' || code[0] == '5')
        return std::string(1, code[0]) + ".0.0" + (text.empty() ? std::string() : " " + text);
    return text;
}

bool client_t::valid_replycode(const char* code, const std::string& text)
{
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if ((code[0] != '4' && code[0] != '5') || !digit(code[1]) || !digit(code[2]))
        return false;
    // The MTA writes the text as its reply: a line break would start a reply
    // of its own, and a NUL ends the packet's string early.
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        return false;
    return text.empty() || !digit(text[0]) || text[0] == code[0];
}

}  // namespace ks::milter
