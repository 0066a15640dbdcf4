/*
 * Turns frames from the link into handler calls, and answers into frames. A payload enters
 * on_message, is parsed and checked there, and dispatch_message then hands its fields to the
 * session's handlers. Answers are built as a ServerMessage and leave through async_send_message,
 * which bounds their size. Link errors and exceptions thrown while a message is handled both end
 * in fail, which closes the link and reports to the session once. The session may destroy itself
 * in that report, so no member is touched after it.
 */
#include "rules/native/ipc.hpp"

#include "rules/native/limits.hpp"

#include "foundation/zx/error.hpp"
#include "foundation/zx/log.hpp"

#include "error.pb.h"
#include "kestrad_client_ipc.pb.h"
#include "ostrav_client_ipc.pb.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <google/protobuf/unknown_field_set.h>

#include <stdexcept>

namespace ks::legacy::client {

using zx::util::log_level_t;

namespace {

void log_at(log_level_t level, const std::string& text)
{
    // The caller has built the text already, even when the level is filtered out here.
    if (zx::util::get_log_level() <= level)
        zx::util::log(level, text);
}

// Thrown while a message is being handled, this is caught in on_message and ends the connection;
// thrown from a send outside of that, it reaches the sender's caller.
[[noreturn]] void refuse(zx::ErrorCode code, const char* what)
{
    throw boost::system::system_error(zx::make_error_code(code), what);
}

// The tag number of an enum value the closed enum did not take: proto2 keeps
// it among the unknown fields.
bool unknown_tag(const ks::ClientMessage& message, std::uint64_t& value)
{
    const auto& unknown = message.GetReflection()->GetUnknownFields(message);
    for (int i = 0; i < unknown.field_count(); ++i) {
        const auto& field = unknown.field(i);
        // Field 1 is the tag. Other unknown fields are passed over here and left to the strict
        // check in on_message.
        if (field.number() == 1 && field.type() == google::protobuf::UnknownField::TYPE_VARINT) {
            value = field.varint();
            return true;
        }
    }
    return false;
}

}  // namespace

ov::ScanOptions scan_options_of(const ks::ClientMessage& message)
{
    ov::ScanOptions options;
    // Each option is copied only when present, so an absent one stays unset while an explicit 0 is
    // passed on as 0.
    if (message.has_scan_timeout())
        options.set_scan_timeout_ms(message.scan_timeout());
    if (message.has_heuristic_analysis())
        options.set_heuristic_analysis(message.heuristic_analysis());
    if (message.has_packer_max_level())
        options.set_packer_max_level(message.packer_max_level());
    if (message.has_archive_max_level())
        options.set_archive_max_level(message.archive_max_level());
    if (message.has_mail_max_level())
        options.set_mail_max_level(message.mail_max_level());
    if (message.has_container_max_level())
        options.set_container_max_level(message.container_max_level());
    if (message.has_max_compression_ratio())
        options.set_max_compression_ratio(message.max_compression_ratio());
    return options;
}

ipc_t::ipc_t(std::unique_ptr<ks::util::stream_socket_t> socket)
{
    // Without a socket link_ stays null: dispatch still works, and answers within the size bound
    // are dropped.
    if (socket) {
        ks::util::ipc_link_limits_t bounds;
        bounds.max_queued_bytes = limits::max_queued_answers;
        bounds.frame_time_limit = limits::frame_time_limit;
        bounds.idle_time_limit = limits::idle_time_limit;
        bounds.held_bytes = &ks::util::held_bytes_t::entrances();
        bounds.share_wait_limit = limits::share_wait_limit;
        bounds.share_hold_limit = limits::share_hold_limit;
        bounds.idle_before_first_frame = true;
        link_ = std::make_unique<ks::util::ipc_link_t>(this, std::move(socket), bounds);
    }
}

ipc_t::~ipc_t() = default;

void ipc_t::async_send_message(const google::protobuf::Message& message)
{
    // ByteSizeLong also caches the sizes that the serialization below relies on, so the message
    // must not change in between. The bound is tested before the link, so an oversized answer
    // throws even when the link is closed; exactly 67,108,864 bytes still pass.
    const std::size_t size = message.ByteSizeLong();
    if (size > limits::max_message_size)
        refuse(zx::EC_BAD_MESSAGE_SIZE, "async_send_message");
    if (!link_)
        return;
    auto payload = std::make_unique<char[]>(size);
    message.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(payload.get()));
    link_->send(std::move(payload), size);
}

void ipc_t::send_ready(unsigned serial, const std::string& data, const zx::RuleSet& rule_set,
                       const ks::MimeScanReport& report)
{
    ks::ServerMessage answer;
    answer.set_tag(ks::ServerMessage::READY);
    answer.set_serial(serial);
    if (!data.empty())
        answer.set_data(data);
    // A rule set with neither rules nor variables is left out, as empty data is above; the report
    // is always sent.
    if (rule_set.rule_size() != 0 || rule_set.variable_size() != 0)
        *answer.mutable_rule_set() = rule_set;
    *answer.mutable_mime_scan_report() = report;
    async_send_message(answer);
}

// A piece carries only its serial and data; the rule set and report travel in send_ready.
void ipc_t::send_ready_chunk(unsigned serial, const char* data, std::size_t size)
{
    ks::ServerMessage answer;
    answer.set_tag(ks::ServerMessage::READY_CHUNK);
    answer.set_serial(serial);
    answer.set_data(data, size);
    async_send_message(answer);
}

void ipc_t::send_alarm(unsigned serial, const std::exception_ptr& error)
{
    ks::ServerMessage answer;
    answer.set_tag(ks::ServerMessage::ALARM);
    answer.set_serial(serial);
    cf_fill_error(*answer.mutable_error(), error);
    async_send_message(answer);
}

void ipc_t::on_message(const char* data, std::size_t size)
{
    // Taken before any check, so a refused frame counts as well. The server compares these times
    // to find the connection idle longest.
    last_frame_ = std::chrono::steady_clock::now();
    try {
        ks::ClientMessage message;
        // Parsed partially so that a missing tag or serial is told apart
        // from bytes that are no message at all.
        if (!message.ParsePartialFromArray(data, static_cast<int>(size))) {
            log_at(log_level_t::error, "Native client IPC: bad IPC message format");
            refuse(zx::EC_BAD_MESSAGE_FORMAT, "Native IPC");
        }
        // An undeclared tag value also makes has_tag false, so it is looked for before the
        // missing-field test; otherwise it would be reported as a missing tag and its number would
        // not reach the log.
        std::uint64_t tag = 0;
        if (!message.has_tag() && unknown_tag(message, tag)) {
            log_at(log_level_t::error, "Native client IPC: unexpected message type: " + std::to_string(tag));
            refuse(zx::EC_MONITOR_IPC_ERROR, "Native IPC");
        }
        for (const char* field : {"tag", "serial"}) {
            // The first letter picks the test, 't' for the tag and otherwise the serial. A message
            // lacking both is reported for its tag.
            const bool present = field[0] == 't' ? message.has_tag() : message.has_serial();
            if (!present) {
                log_at(log_level_t::error, std::string("Bad native client IPC message format: ") + field);
                refuse(zx::EC_BAD_MESSAGE_FORMAT, "Native client IPC message format");
            }
        }
        // Strict: a nested required field missing or anything unknown left
        // over means the peer speaks something else.
        if (!message.IsInitialized() || !message.GetReflection()->GetUnknownFields(message).empty()) {
            log_at(log_level_t::error, "Native client IPC: bad IPC message format");
            refuse(zx::EC_BAD_MESSAGE_FORMAT, "Native IPC");
        }
        dispatch_message(message);
    } catch (const std::exception& e) {
        log_at(log_level_t::error, std::string("Native client IPC: ") + cf_exception_text(e));
        // Handlers run inside the try too, so an exception from one of them also closes the
        // connection. The session sees a plain end of file; the real cause is only in the log line
        // above.
        fail(boost::asio::error::eof);
    }
}

void ipc_t::dispatch_message(ks::ClientMessage& message)
{
    const unsigned serial = message.serial();
    switch (message.tag()) {
    case ks::ClientMessage::CHECK:
        // The order matters: the rule set goes last because it starts the processing, and pieces
        // arriving after that are dropped. A single CHECK with both data and a rule set thus has
        // its data collected first. A CHECK with none of these fields calls no handler.
        if (message.has_socket())
            on_ipc_socket(serial, message.socket());
        if (message.has_helostring())
            on_ipc_helo(serial, message.helostring());
        if (message.has_envelope_from())
            on_ipc_envelope_from(serial, message.envelope_from());
        if (message.envelope_rcpt_size() != 0)
            on_ipc_envelope_rcpt(serial, message.envelope_rcpt());
        if (message.has_data())
            on_ipc_data(serial, *message.mutable_data());
        if (message.has_rule_set())
            on_ipc_rule_set(serial, *message.mutable_rule_set(), scan_options_of(message), message.block_unchecked(),
                            message.internal());
        return;
    case ks::ClientMessage::CANCEL:
        on_ipc_cancel(serial);
        return;
    }
    // Only a declared tag other than CHECK and CANCEL gets here; on_message has already refused
    // undeclared ones.
    log_at(log_level_t::error, "Native client IPC: unexpected message type: " + std::to_string(message.tag()));
    refuse(zx::EC_MONITOR_IPC_ERROR, "Native IPC");
}

std::size_t ipc_t::read_buffer_bytes() const noexcept
{
    return link_ ? link_->read_buffer_bytes() : 0;
}

bool ipc_t::link_idle() const noexcept
{
    // False without a link, so a closed connection never counts as idle.
    return link_ && link_->idle();
}

void ipc_t::on_error(std::exception_ptr error)
{
    boost::system::error_code code;
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        code = e.code();
    } catch (...) {
        // The link's only other failure: a frame length of 0 or above the bound.
        code = zx::make_error_code(zx::EC_BAD_MESSAGE_SIZE);
    }
    // The peer closing is the normal end and logged for debugging only. Refused messages don't
    // pass here: on_message calls fail itself.
    if (code == boost::asio::error::eof)
        log_at(log_level_t::debug, "Native client IPC: disconnected");
    else
        log_at(log_level_t::error, "Native client IPC: " + code.message());
    fail(code);
}

void ipc_t::fail(const boost::system::error_code& error)
{
    if (failed_)
        return;
    // Set before the handler runs, so a further failure raised from inside it returns at once.
    failed_ = true;
    // With the link gone first, an answer the handler still tries to send is dropped instead of
    // queued.
    link_.reset();
    on_ipc_error(error);
}

}  // namespace ks::legacy::client
