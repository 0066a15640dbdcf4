// The command handlers of the inbound session: each checks the state,
// updates the facts or the envelope and queues exactly one reply.
#include "smtp/server/server_session_impl.hpp"

#include "smtp/address_text.hpp"

#include "foundation/ascii.hpp"

#include <algorithm>
#include <string_view>

namespace ks::smtp::server {

namespace {

using ks::util::iequals;

// The space after the last 250 ends the multi-line reply, so optional extensions have to be added
// before this text, each with 250- in front.
constexpr std::string_view ehlo_tail = "250-ENHANCEDSTATUSCODES\r\n250-8BITMIME\r\n250 PIPELINING\r\n";

}  // namespace

// Indexed by verb_t.
const std::array<session_t::impl_t::command_row_t, 10> session_t::impl_t::command_table{{
    {verb_t::helo, "HELO ", trace_form_t::escaped_argument, &impl_t::handle_helo, true},
    {verb_t::ehlo, "EHLO ", trace_form_t::escaped_argument, &impl_t::handle_ehlo, true},
    {verb_t::xforward, "XFORWARD ", trace_form_t::escaped_argument, &impl_t::handle_xforward, false},
    {verb_t::starttls, "STARTTLS", trace_form_t::verb, &impl_t::handle_starttls, false},
    {verb_t::mail, "MAIL FROM:", trace_form_t::escaped_argument, &impl_t::handle_mail, false},
    {verb_t::rcpt, "RCPT TO:", trace_form_t::escaped_argument, &impl_t::handle_rcpt, false},
    {verb_t::data, "DATA", trace_form_t::verb, &impl_t::handle_data, false},
    {verb_t::rset, "RSET", trace_form_t::verb, &impl_t::handle_rset, true},
    {verb_t::quit, "QUIT", trace_form_t::verb, &impl_t::handle_quit, false},
    {verb_t::noop, "NOOP", trace_form_t::verb, &impl_t::handle_noop, true},
}};

// A HELO without an argument is answered with 250 as well and sets facts.helo to an empty string.
void session_t::impl_t::handle_helo(const std::string& argument)
{
    reset_transaction();
    facts.helo = argument;
    queue_reply("250", config->hostname);
}

// Assembles one multi-line reply from ranges: host name, optional extensions, then the fixed tail.
// The literal lengths are counted by hand and must follow the text, as 14 does for 250-STARTTLS
// with its CR LF. reply_queued comes last, once the ranges are complete.
void session_t::impl_t::handle_ehlo(const std::string& argument)
{
    reset_transaction();
    facts.helo = argument;
    auto& r = new_reply();
    r.ranges.emplace_back("250-", 4);
    r.ranges.emplace_back(config->hostname.data(), config->hostname.size());
    r.ranges.emplace_back("\r\n", 2);
    // RFC 3207 section 4.2: not offered again once TLS is running.
    if (config->ssl_context && !tls_active)
        r.ranges.emplace_back("250-STARTTLS\r\n", 14);
    if (xforward_allowed()) {
        // Offered under the same test that handle_xforward applies, so a client is not shown a
        // command it would be refused.
        static constexpr std::string_view line = "250-XFORWARD NAME ADDR PROTO HELO IDENT SOURCE PORT\r\n";
        r.ranges.emplace_back(line.data(), line.size());
    }
    r.ranges.emplace_back(ehlo_tail.data(), ehlo_tail.size());
    reply_queued();
}

void session_t::impl_t::handle_xforward(const std::string& argument)
{
    if (!xforward_allowed()) {
        queue_line("502 5.5.2 Unsupported command\r\n");
        return;
    }
    if (state != state_t::ready) {
        queue_line("503  Mail transaction in progress\r\n");
        return;
    }
    try {
        // Attributes accumulate over several XFORWARD commands: the first starts from an empty
        // connect_t, later ones from the facts gathered so far. The result is stored only after
        // parsing succeeded, so a 501 leaves the earlier facts in place.
        auto result = parse_xforward(forwarded_facts ? *forwarded_facts : connect_t{}, argument);
        forwarded_facts = std::move(result);
    } catch (const syntax_error_t& e) {
        log_info(std::string("Bad XFORWARD: ") + e.what());
        queue_line("501 5.1.7 Bad command syntax\r\n");
        return;
    }
    queue_line("250 2.0.0 Ok\r\n");
}

// Only changes the state and queues the 220; the handshake is not started here. The two refusals
// leave the state alone, so the session goes on as before.
void session_t::impl_t::handle_starttls(const std::string&)
{
    if (!config->ssl_context) {
        queue_line("454 4.0.0 TLS not available\r\n");
        return;
    }
    if (tls_active) {
        queue_line("554 5.5.1 Error: TLS already active\r\n");
        return;
    }
    state = state_t::starting_tls;
    queue_line("220 2.0.0 Ready to start TLS\r\n");
}

// An open transaction is tested first to give it its own reply; any other state but ready is told
// to greet. The mail is parsed and judged in a local, so a refused command leaves the envelope and
// the state untouched and the client may try again.
void session_t::impl_t::handle_mail(const std::string& argument)
{
    if (state == state_t::in_transaction) {
        queue_line("503 5.5.1 Nested MAIL command\r\n");
        return;
    }
    if (state != state_t::ready) {
        queue_line("503 5.5.1 Need EHLO command\r\n");
        return;
    }
    mail_t mail;
    try {
        mail = parse_mail_from(argument);
    } catch (const syntax_error_t& e) {
        // The argument is escaped because it is raw client input. It holds no LF, since the
        // command parser ends the line there, so the entry stays on one line.
        log_info("Bad MAIL FROM: " + escape(argument.data(), argument.size()) + ": " + e.what());
        queue_line("501 5.1.7 Bad sender address syntax\r\n");
        return;
    }
    for (const auto& param : mail.esmtp) {
        // The whole parameter is compared without regard to case; one unknown parameter refuses
        // the command, even next to a valid BODY.
        if (!iequals(param, "BODY=8BITMIME") && !iequals(param, "BODY=7BIT")) {
            log_info("Bad MAIL FROM: " + escape(argument.data(), argument.size()) + ": Unsupported option");
            queue_line("555 5.5.4 Unsupported option\r\n");
            return;
        }
    }
    // Judged as the relay will write it: what it could not send is refused
    // here, while the sending MTA still holds the message.
    if (const char* fault = sending_fault(mail.sender, address_role_t::sender)) {
        log_info("Bad MAIL FROM: " + escape(argument.data(), argument.size()) + ": " + fault);
        queue_line("553 5.1.7 Sender address cannot be relayed\r\n");
        return;
    }
    envelope.mail = std::move(mail);
    state = state_t::in_transaction;
    queue_line("250 2.1.0 Ok\r\n");
}

void session_t::impl_t::handle_rcpt(const std::string& argument)
{
    if (state != state_t::in_transaction) {
        queue_line("503 5.5.1 Need MAIL command\r\n");
        return;
    }
    rcpt_t rcpt;
    try {
        rcpt = parse_rcpt_to(argument);
    } catch (const syntax_error_t& e) {
        log_info("Bad RCPT TO: " + escape(argument.data(), argument.size()) + ": " + e.what());
        queue_line("501 5.1.7 Bad recipient address syntax\r\n");
        return;
    }
    if (!rcpt.esmtp.empty()) {
        log_info("Bad RCPT TO: " + escape(argument.data(), argument.size()) + ": Unsupported option");
        queue_line("555 5.5.4 Unsupported option\r\n");
        return;
    }
    if (const char* fault = sending_fault(rcpt.recipient, address_role_t::recipient)) {
        log_info("Bad RCPT TO: " + escape(argument.data(), argument.size()) + ": " + fault);
        queue_line("553 5.1.3 Recipient address cannot be relayed\r\n");
        return;
    }
    // RFC 5321 section 4.5.3.1.10: the client sends the rest in a later
    // transaction.
    if (envelope.recipients.size() >= config->max_recipients) {
        // With a limit of 2, the third valid recipient gets this reply. The state stays
        // in_transaction, so DATA can still follow for those already accepted. Addresses that fail
        // the checks above get their permanent error even when the list is full.
        queue_line("452 4.5.3 Too many recipients\r\n");
        return;
    }
    envelope.recipients.push_back(std::move(rcpt));
    queue_line("250 2.5.1 Ok\r\n");
}

// Ends in one of three ways once the checks pass: a handler is there and the body is accepted, an
// answer is already stored and is sent instead, or neither is there and the session waits for a
// handler under a timer.
void session_t::impl_t::handle_data(const std::string&)
{
    if (state != state_t::in_transaction) {
        queue_line("503 5.5.1 Need RCPT command\r\n");
        return;
    }
    if (envelope.recipients.empty()) {
        queue_line("554 5.5.1 No valid recipients\r\n");
        return;
    }
    // A handler left from the last message must not receive this one.
    data_handler.reset();
    // The call can change this session before it returns, by setting a handler, storing an answer
    // or closing, so state and handler are read only afterwards.
    delegate->on_data();
    if (state != state_t::in_transaction)
        return;  // closed meanwhile
    if (has_handler()) {
        accept_data();
    } else if (answer_stored) {
        // The task failed inside on_data and answered already.
        state = state_t::waiting_for_answer;
        answer_queued = true;
        queue_reply(std::string_view(answer_code.data(), answer_code.size()), answer_text);
    } else {
        // No reply is queued on this path; answer_timeout limits the wait.
        state = state_t::waiting_for_handler;
        arm_timer(config->answer_timeout);
    }
}

// Accepted without a state check, so it gets 250 even when no transaction is open.
void session_t::impl_t::handle_rset(const std::string&)
{
    reset_transaction();
    queue_line("250 2.0.0 Ok\r\n");
}

// The connection is not closed here: the quitting state is set and the farewell is still queued.
void session_t::impl_t::handle_quit(const std::string&)
{
    state = state_t::quitting;
    queue_line("221 2.0.0. Bye.\r\n");
}

void session_t::impl_t::handle_noop(const std::string&)
{
    queue_line("250 2.0.0 Ok\r\n");
}

}  // namespace ks::smtp::server
