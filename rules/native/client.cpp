/*
 * Serves one connection on which a client sends messages in pieces under serial numbers, and
 * answers each with the processed message or an alarm. Pieces gather in checks_ until the rule set
 * arrives and starts the processor; its completion runs through complete and deliver, and large
 * answers leave chunk by chunk as on_sent is called. Answers for a serial still busy sending wait
 * in held_answers_, which keeps their order. held_ counts the bytes kept, and charge must follow a
 * change to it so that the session's share of the common total stays right.
 */
#include "rules/native/client.hpp"

#include "rules/native/limits.hpp"

#include "foundation/log_escape.hpp"
#include "foundation/zx/error.hpp"
#include "foundation/zx/log.hpp"
#include "foundation/zx/rule_printer.hpp"

#include "error.pb.h"
#include "ostrav_client_ipc.pb.h"
#include "socket.pb.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace ks::legacy::client {

using zx::util::log_level_t;

namespace {

// Lets callers skip building a costly text that log_at would drop anyway.
bool logs(log_level_t level)
{
    return zx::util::get_log_level() <= level;
}

void log_at(log_level_t level, const std::string& text)
{
    if (logs(level))
        zx::util::log(level, "Kestrad client: " + text);
}

std::string rule_set_text(const zx::RuleSet& rule_set)
{
    // The patterns and header values in it are the peer's.
    const auto lines = print_rule_set(rule_set);
    // Only the first printed line goes to the log, escaped because of the peer's values in it; a
    // rule set that prints nothing gives an empty text.
    return lines.empty() ? std::string() : ks::util::log_escape(lines.front());
}

std::string rule_set_text(const boost::optional<zx::RuleSet>& rule_set)
{
    return rule_set ? rule_set_text(*rule_set) : std::string();
}

std::exception_ptr protocol_violation()
{
    return std::make_exception_ptr(
        boost::system::system_error(zx::make_error_code(zx::EC_PROTOCOL_VIOLATION), "Kestrad client"));
}

}  // namespace

client_t::client_t(delegate_t& owner, std::unique_ptr<ks::util::stream_socket_t> socket, rules::processor_t processor,
                   const session_limits_t& limits)
    : ipc_t(std::move(socket), limits.held_bytes),
      owner_(owner),
      limits_(limits),
      processor_(std::move(processor)),
      alive_(std::make_shared<bool>(true))
{
    // Without an executor there is no timer, and arm_check_timer returns at once: incomplete
    // checks then have no time limit.
    if (const auto* executor = this->executor())
        check_timer_.emplace(*executor);
}

client_t::~client_t()
{
    // A processing that completes while its record goes finds the session gone.
    *alive_ = false;
    close_link();
}

// Finds or creates the check that a piece belongs to. Null tells the caller to drop the piece; the
// pointer stays good until the check is erased, since map entries do not move.
client_t::check_t* client_t::collecting(unsigned serial)
{
    // The serial was already answered with an alarm, so its remaining pieces are ignored until its
    // rule set or a cancel clears the entry.
    if (refused_.count(serial) != 0)
        return nullptr;
    auto found = checks_.find(serial);
    if (found == checks_.end()) {
        // Refused serials and unsent answers use up the cap too: with a cap of 10, 5 open checks,
        // 3 pending results and 2 refused serials leave no room for a new serial.
        if (checks_.size() + pending_results() + refused_.size() >= limits_.max_open_checks)
            end_session("too many open checks: serial=" + std::to_string(serial));
        found = checks_.try_emplace(serial).first;
        // Does nothing if the timer already waits for an older check; its handler arms it again
        // for this one.
        arm_check_timer();
    } else if (found->second.run != 0) {
        // The processing reads the record while it runs: a late piece would
        // change its envelope or come back as if it were the changed message.
        log_at(log_level_t::error, "piece for a running check dropped: serial=" + std::to_string(serial));
        return nullptr;
    }
    return &found->second;
}

void client_t::on_ipc_socket(unsigned serial, const zx::IPSocket& socket)
{
    if (check_t* check = collecting(serial)) {
        // A repeated value replaces the earlier one, so the old bytes leave the count first. The
        // new ones are counted in on_ipc_keep, the one place that adds to a check's count.
        forget(*check, check->record.socket ? kept_bytes(*check->record.socket) : 0);
        check->record.socket = socket;
    }
}

void client_t::on_ipc_helo(unsigned serial, const std::string& helo)
{
    if (check_t* check = collecting(serial)) {
        forget(*check, check->record.helo ? check->record.helo->size() : 0);
        check->record.helo = helo;
    }
}

void client_t::on_ipc_envelope_from(unsigned serial, const std::string& from)
{
    if (check_t* check = collecting(serial)) {
        forget(*check, check->record.envelope_from ? check->record.envelope_from->size() : 0);
        check->record.envelope_from = from;
    }
}

void client_t::on_ipc_envelope_rcpt(unsigned serial, const google::protobuf::RepeatedPtrField<std::string>& rcpt)
{
    if (check_t* check = collecting(serial)) {
        // The size released here must be measured as it was when counted, or held would drift from
        // what is really kept.
        forget(*check, check->record.envelope_rcpt ? kept_bytes(*check->record.envelope_rcpt) : 0);
        check->record.envelope_rcpt = rcpt;
    }
}

// Decides whether a check may keep size more bytes, and counts them only after the three limits
// are passed. Too much for one check, or no room in the common total, refuses that check alone;
// too much for the session ends the connection.
bool client_t::on_ipc_keep(unsigned serial, std::size_t size)
{
    check_t* check = collecting(serial);
    if (check == nullptr)
        return false;
    // The limit itself is still allowed: with a limit of 100 and 90 held, 10 more bytes pass and
    // 11 refuse the check.
    if (check->held + size > limits_.max_check_data) {
        refuse(checks_.find(serial), zx::EC_BAD_MESSAGE_SIZE,
               "check data above " + std::to_string(limits_.max_check_data) + " bytes");
        return false;
    }
    // Answers the client has not read yet count as well, and so does the
    // read buffer, which holds the frame these bytes came in.
    if (held_ + queued_bytes() + read_buffer_bytes() + size > limits_.max_session_data)
        end_session("connection data above " + std::to_string(limits_.max_session_data) + " bytes");
    // On success room_for has already enlarged the share for these bytes, so the counters below
    // only catch up with it. It cannot fail without a common total, so held_bytes is set in the
    // message.
    if (!room_for(size)) {
        refuse(checks_.find(serial), zx::EC_LIMIT_REACHED,
               "no room for check data under the entrances' total of " +
                   std::to_string(limits_.held_bytes->total()) + " bytes");
        return false;
    }
    check->held += size;
    held_ += size;
    charge();
    return true;
}

// The bytes must have been counted for this check before, as both counters are reduced without a
// test.
void client_t::forget(check_t& check, std::size_t bytes) noexcept
{
    check.held -= bytes;
    held_ -= bytes;
    charge();
}

void client_t::on_ipc_data(unsigned serial, std::string& data)
{
    check_t* check = collecting(serial);
    if (check == nullptr)
        return;
    // Kept as they came and joined once the rule set arrives: a string grown
    // piece by piece would copy itself at each doubling, and so hold twice
    // the check for a moment. Small pieces go together so that each kept
    // piece is worth its own allocation.
    if (!check->pieces.empty() && check->pieces.back().size() < limits::chunk_size)
        check->pieces.back().append(data);
    else
        check->pieces.push_back(std::move(data));
}

// Turns the pieces into the record's data. A single piece is moved without copying, and no pieces
// leave the data unset. The byte counters stay as they are, because the same bytes are still held.
void client_t::join_pieces(check_t& check)
{
    if (check.pieces.empty())
        return;
    std::string data = std::move(check.pieces.front());
    if (check.pieces.size() > 1) {
        std::size_t size = 0;
        for (const auto& piece : check.pieces)
            size += piece.size();
        data.reserve(size);
        // Each piece goes as soon as it is copied: the check is held once.
        for (auto it = check.pieces.begin() + 1; it != check.pieces.end(); ++it)
            data.append(std::exchange(*it, std::string()));
    }
    check.pieces.clear();
    check.record.data = std::move(data);
}

// Tries to enlarge the session's share of the common total to what it holds plus size. No common
// total means no limit here.
bool client_t::room_for(std::size_t size)
{
    if (limits_.held_bytes == nullptr)
        return true;
    // A piece that took a share while it was read keeps it: it fits.
    keep_frame_share(charged_);
    if (charged_.try_resize(*limits_.held_bytes, held_ + size))
        return true;
    // A session that holds nothing gets its piece even when the total is full, so it is not shut
    // out by the others. If 10 bytes are free and 50 are asked for, it is let through with held_
    // at 0 but turned down with held_ at 20.
    if (held_ != 0)
        return false;
    charged_.resize(*limits_.held_bytes, size);
    return true;
}

void client_t::refuse(std::map<unsigned, check_t>::iterator check, zx::ErrorCode code, const std::string& reason) noexcept
{
    // Copied first, because drop_check erases the entry and leaves the iterator invalid.
    const unsigned serial = check->first;
    log_at(log_level_t::error, reason + ": serial=" + std::to_string(serial));
    drop_check(check);
    try {
        refused_.insert(serial);
    } catch (const std::exception&) {
        // Its later pieces start a new check, which its rule set answers.
    }
    // Goes in turn, since an earlier answer for the same serial may still be on its way in pieces.
    alarm_in_turn(serial, std::make_exception_ptr(boost::system::system_error(
                              zx::make_error_code(code), "Kestrad client: " + reason)));
}

// A check with run 0 is still collecting; a running one has its whole message and is not counted
// as partial.
bool client_t::holds_partial_message() const
{
    for (const auto& [serial, check] : checks_) {
        if (check.run == 0 && check.held != 0)
            return true;
    }
    return false;
}

void client_t::on_no_room()
{
    // The next frame may be a piece of any of them; none may wait for room
    // that the others hold.
    for (auto it = checks_.begin(); it != checks_.end();) {
        // Stepped forward before refuse erases the current entry. Running checks are spared: they
        // wait for no further piece.
        auto current = it++;
        if (current->second.run == 0 && current->second.held != 0)
            refuse(current, zx::EC_LIMIT_REACHED,
                   "no room for the next piece under the entrances' total of " +
                       std::to_string(limits_.held_bytes->total()) + " bytes");
    }
}

// Sets the session's share to exactly held_, whether that grew or shrank.
void client_t::charge() noexcept
{
    if (limits_.held_bytes != nullptr)
        charged_.resize(*limits_.held_bytes, held_);
}

// One timer serves the whole session, set for the collecting check that started first. Running
// checks have no limit here, and a limit of zero or less turns the timer off.
void client_t::arm_check_timer()
{
    if (!check_timer_ || check_timer_armed_ || limits_.check_time_limit.count() <= 0)
        return;
    // The maximum stands for "none collecting".
    auto first = std::chrono::steady_clock::time_point::max();
    for (const auto& [serial, check] : checks_) {
        if (check.run == 0)
            first = std::min(first, check.started);
    }
    if (first == std::chrono::steady_clock::time_point::max())
        return;
    check_timer_armed_ = true;
    // With checks started at 10 s and 12 s and a limit of 5000 ms, it fires at 15 s, and the
    // handler then arms it for 17 s.
    check_timer_->expires_at(first + limits_.check_time_limit);
    // The handler can run after the client is destroyed, so it must test this flag before it
    // touches a member.
    std::weak_ptr<bool> alive = alive_;
    check_timer_->async_wait([this, alive](const boost::system::error_code& ec) {
        const auto live = alive.lock();
        if (!live || !*live)
            return;
        // Must be cleared before arm_check_timer, which would otherwise return without setting a
        // new time.
        check_timer_armed_ = false;
        if (!ec)
            on_check_timer();
        arm_check_timer();
    });
}

// Refuses the collecting checks whose time is up. The check the timer was set for may have started
// running or gone meanwhile, so each is tested afresh.
void client_t::on_check_timer()
{
    const auto now = std::chrono::steady_clock::now();
    for (auto it = checks_.begin(); it != checks_.end();) {
        auto current = it++;
        if (current->second.run == 0 && current->second.started + limits_.check_time_limit <= now)
            refuse(current, zx::EC_LIMIT_REACHED,
                   "check not complete within " + std::to_string(limits_.check_time_limit.count()) + " ms");
    }
}

// Ends the collecting of a check and starts its processing. A rule set for an unknown serial or
// for a running check is answered with a protocol violation alarm; the running check goes on
// undisturbed.
void client_t::on_ipc_rule_set(unsigned serial, zx::RuleSet& rule_set, const ov::ScanOptions& options,
                               bool block_unchecked, bool internal)
{
    // The refusal of an oversized check was its answer; its rule set ends it.
    if (refused_.erase(serial) != 0)
        return;
    auto found = checks_.find(serial);
    if (found == checks_.end()) {
        log_at(log_level_t::error, "empty check: serial=" + std::to_string(serial));
        alarm_in_turn(serial, protocol_violation());
        return;
    }
    check_t& check = found->second;
    if (check.run != 0) {
        log_at(log_level_t::error, "processing already in progress");
        alarm_in_turn(serial, protocol_violation());
        return;
    }
    join_pieces(check);
    check.record.rule_set.emplace();
    // Takes the contents without copying and leaves the caller with the empty set.
    check.record.rule_set->Swap(&rule_set);
    check.record.block_unchecked = block_unchecked;
    check.record.internal = internal;
    check.record.scan_options.CopyFrom(options);
    if (logs(log_level_t::debug))
        log_at(log_level_t::debug, "serial: " + std::to_string(serial) + ", " + rule_set_text(*check.record.rule_set));
    // Starts at a value above 0, which marks a collecting check, and tells this run from a later
    // one under the same serial. It is set before the processor is called, which may complete at
    // once.
    const std::uint64_t run = ++runs_;
    check.run = run;
    std::weak_ptr<bool> alive = alive_;
    // Returns true only if the message was delivered: false if the client is gone, the run is
    // stale or the answer was an alarm.
    rules::done_t done = [this, alive, serial, run](const std::exception_ptr& error, const ks::MimeScanReport& report) {
        const auto live = alive.lock();
        return live && *live && complete(serial, run, error, report);
    };
    try {
        // The processor works on the record inside the map entry. The check may already be erased
        // when this returns, so it must not be used afterwards.
        processor_(&check.record, done);
    } catch (...) {
        // If done was already called before the throw, the run is no longer found and no second
        // answer goes out.
        complete(serial, run, std::current_exception(), ks::MimeScanReport());
    }
}

// Answers a finished run once and removes its check. Nothing may be thrown out of it, as it is
// called from the processor's side.
bool client_t::complete(unsigned serial, std::uint64_t run, const std::exception_ptr& error,
                        const ks::MimeScanReport& report) noexcept
{
    auto found = checks_.find(serial);
    // A completion of a cancelled check, or a second one of the same run.
    if (found == checks_.end() || found->second.run != run)
        return false;
    bool delivered = true;
    try {
        rules::processing_task_data_t& record = found->second.record;
        // Moved out to avoid a copy. The check's own count is left alone until drop_check, so it
        // does not matter if processing changed the size; a pending result counts its data
        // separately.
        std::string data = record.data ? std::move(*record.data) : std::string();
        record.data.reset();
        if (!error) {
            deliver(serial, std::move(data), record.rule_set ? *record.rule_set : zx::RuleSet(), report);
        } else {
            log_at(log_level_t::error, "Processing error: " + ks::util::log_escape(cf_exception_ptr_text(error)) +
                                           ", " + rule_set_text(record.rule_set));
            // The client chose what a failure means: either an alarm, or the message back with a
            // rule set emptied of its rules, so that none appears to have matched.
            if (record.block_unchecked) {
                alarm_in_turn(serial, error);
                delivered = false;
            } else {
                log_at(log_level_t::debug, "block unchecked: false");
                zx::RuleSet unchecked = record.rule_set ? *record.rule_set : zx::RuleSet();
                unchecked.clear_rule();
                deliver(serial, std::move(data), unchecked, report);
            }
        }
    } catch (const std::exception& e) {
        log_at(log_level_t::error,
               std::string("cannot answer: serial=") + std::to_string(serial) + ": " + cf_exception_text(e));
        delivered = false;
    }
    // Looked up again and compared by run, so that nothing else is erased if the entry went while
    // the answer was sent.
    found = checks_.find(serial);
    if (found != checks_.end() && found->second.run == run)
        drop_check(found);
    return delivered;
}

// An answer goes one of three ways: held behind an earlier one of its serial, sent at once if
// shorter than a chunk, or kept in results_ and sent in pieces.
void client_t::deliver(unsigned serial, std::string data, const zx::RuleSet& rule_set, const ks::MimeScanReport& report)
{
    if (results_.count(serial) != 0) {
        // The client reused the serial before the last piece of its earlier
        // answer arrived: this one waits for that to be sent.
        log_at(log_level_t::info, "answer held until the serial's earlier answer is sent: serial=" +
                                      std::to_string(serial));
        hold(serial, held_answer_t{nullptr, rule_set, report, std::move(data)});
        return;
    }
    if (data.size() < limits::chunk_size) {
        answer_ready(serial, data, rule_set, report);
        return;
    }
    auto& result = results_[serial];
    result.rule_set = rule_set;
    result.report = report;
    result.data = std::move(data);
    // drop_result subtracts this same size, so the data must keep its length until then; sending
    // only moves the offset.
    held_ += result.data.size();
    charge();
    if (!send_next_piece(serial, result))
        drop_result(results_.find(serial), false);
}

// Returns true while more is to come. With a chunk size of 4, ten bytes would go as 4, 4 and a
// final 2, and eight as 4, 4 and an empty final one. The rule set and report travel with the final
// piece.
bool client_t::send_next_piece(unsigned serial, pending_result_t& result)
{
    const std::size_t remaining = result.data.size() - result.offset;
    if (remaining < limits::chunk_size) {
        answer_ready(serial, result.data.substr(result.offset), result.rule_set, result.report);
        return false;
    }
    send_ready_chunk(serial, result.data.data() + result.offset, limits::chunk_size);
    result.offset += limits::chunk_size;
    return true;
}

void client_t::answer_ready(unsigned serial, const std::string& data, const zx::RuleSet& rule_set,
                            const ks::MimeScanReport& report)
{
    try {
        send_ready(serial, data, rule_set, report);
    } catch (const boost::system::system_error& e) {
        // A rule set or report that grew past one frame: the client gets the
        // failure instead of a truncated answer.
        log_at(log_level_t::error, "answer too large: serial=" + std::to_string(serial) + ": " + cf_exception_text(e));
        answer_alarm(serial, std::current_exception());
    }
}

void client_t::answer_alarm(unsigned serial, const std::exception_ptr& error) noexcept
{
    try {
        send_alarm(serial, error);
    } catch (const std::exception& e) {
        log_at(log_level_t::error, std::string("cannot send ALARM: ") + cf_exception_text(e));
    }
}

// Sends the alarm now, or queues it if an answer for this serial is still being sent, so that it
// cannot cut into that answer.
void client_t::alarm_in_turn(unsigned serial, const std::exception_ptr& error) noexcept
{
    if (results_.count(serial) == 0) {
        answer_alarm(serial, error);
        return;
    }
    try {
        hold(serial, held_answer_t{error, {}, {}, {}});
    } catch (const std::exception& e) {
        log_at(log_level_t::error, std::string("cannot hold ALARM: ") + cf_exception_text(e));
    }
}

// Queues an answer behind the others of its serial. A set alarm marks it as a failure; otherwise
// its data counts towards held_ while it waits.
void client_t::hold(unsigned serial, held_answer_t answer)
{
    held_ += answer.data.size();
    held_answers_[serial].push_back(std::move(answer));
    ++held_count_;
    charge();
}

// Sends the waiting answers in order until none is left or a large one starts. After small, large,
// small, the first goes whole, the second enters results_ and stops the loop, and the third waits
// until drop_result calls here again.
void client_t::send_held(unsigned serial)
{
    for (auto found = held_answers_.find(serial); found != held_answers_.end() && results_.count(serial) == 0;
         found = held_answers_.find(serial)) {
        held_answer_t answer = std::move(found->second.front());
        found->second.pop_front();
        --held_count_;
        // Uncounted before sending, as deliver counts the data again if it has to keep it.
        held_ -= answer.data.size();
        charge();
        if (found->second.empty())
            held_answers_.erase(found);
        if (answer.alarm) {
            answer_alarm(serial, answer.alarm);
            continue;
        }
        try {
            deliver(serial, std::move(answer.data), answer.rule_set, answer.report);
        } catch (const std::exception& e) {
            // Runs from the link's write completion too: nothing may leave it.
            log_at(log_level_t::error,
                   "cannot send answer: serial=" + std::to_string(serial) + ": " + cf_exception_text(e));
        }
    }
}

void client_t::drop_held(unsigned serial)
{
    auto found = held_answers_.find(serial);
    if (found == held_answers_.end())
        return;
    for (const auto& answer : found->second)
        held_ -= answer.data.size();
    held_count_ -= found->second.size();
    held_answers_.erase(found);
    charge();
}

void client_t::on_sent()
{
    // One piece per pending result per drained queue, ascending serials, so
    // that several large answers share the connection.
    for (auto it = results_.begin(); it != results_.end();) {
        // Stepped forward first, as drop_result erases the current entry. It may also start a held
        // answer under the same serial; that one sorts before the next entry, so this round does
        // not send from it again.
        auto current = it++;
        bool more = false;
        try {
            more = send_next_piece(current->first, current->second);
        } catch (const std::exception& e) {
            // Runs in the link's write completion: nothing may leave it.
            log_at(log_level_t::error,
                   "cannot send answer: serial=" + std::to_string(current->first) + ": " + cf_exception_text(e));
        }
        if (!more)
            drop_result(current);
    }
}

// Forgets the serial in each state it can be in, without sending an answer. A processing that
// still completes finds no matching run.
void client_t::on_ipc_cancel(unsigned serial)
{
    log_at(log_level_t::debug, "serial=" + std::to_string(serial));
    refused_.erase(serial);
    auto check = checks_.find(serial);
    if (check != checks_.end())
        drop_check(check);
    drop_held(serial);
    auto result = results_.find(serial);
    if (result != results_.end())
        drop_result(result, false);
}

void client_t::drop_check(std::map<unsigned, check_t>::iterator check)
{
    held_ -= check->second.held;
    checks_.erase(check);  // a running processing is cancelled by its record
    charge();
}

void client_t::drop_result(std::map<unsigned, pending_result_t>::iterator result, bool next)
{
    // The entry must be gone before send_held, which sends nothing while results_ still has the
    // serial.
    const unsigned serial = result->first;
    held_ -= result->second.data.size();
    results_.erase(result);
    charge();
    if (next)
        send_held(serial);
}

void client_t::end_session(const std::string& reason)
{
    // Only ever called while a message is dispatched: the message layer
    // logs it and ends the connection as if the peer had closed it.
    throw std::length_error("Kestrad client: " + reason);
}

bool client_t::idle() const noexcept
{
    return checks_.empty() && pending_results() == 0 && refused_.empty() && link_idle();
}

void client_t::close_idle()
{
    log_at(log_level_t::notice, "closing the connection idle longest: the native entrance is at its connection cap");
    close_link();
    // Told last, so that no member is used after the owner knows the session is over.
    owner_.on_finished();
}

// The connection is over, so nothing is answered. End of file is the ordinary close and is not
// logged. The counters are set to zero at once instead of entry by entry, and charge then gives
// back the whole share before the owner is told.
void client_t::on_ipc_error(const boost::system::error_code& error)
{
    if (error != boost::asio::error::eof)
        log_at(log_level_t::error, "ipc error: " + error.message());
    results_.clear();
    held_answers_.clear();
    held_count_ = 0;
    checks_.clear();
    refused_.clear();
    held_ = 0;
    charge();
    owner_.on_finished();
}

}  // namespace ks::legacy::client
