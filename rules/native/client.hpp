// One native check connection: collects the CHECK pieces of each serial into
// a check record, starts the rule processing when the rule set arrives and
// sends the result back, cut into 262,144-byte pieces paced by the drained
// output queue. Many checks may be open on one connection at once.
#pragma once

#include "rules/engine/check_record.hpp"
#include "rules/native/ipc.hpp"
#include "rules/native/limits.hpp"

#include "foundation/held_bytes.hpp"
#include "foundation/zx/error.hpp"

#include "mime_scan_report.pb.h"
#include "rules.pb.h"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ks::legacy::client {

class client_t final : public ipc_t {
public:
    class delegate_t {
    public:
        // The connection has ended (peer gone, link failure, refused
        // message); the last call of the session, which the owner destroys
        // inside it.
        virtual void on_finished() = 0;

    protected:
        ~delegate_t() = default;
    };

    // Reads from the socket at once; processor starts the processing of a
    // record (for the native front end).
    client_t(delegate_t& owner, std::unique_ptr<ks::util::stream_socket_t> socket, rules::processor_t processor,
             const session_limits_t& limits = {});
    client_t(const client_t&) = delete;
    client_t& operator=(const client_t&) = delete;
    // Drops every check (running processings are cancelled) and every answer
    // not yet sent; no delegate call.
    ~client_t() override;

    // Checks collecting or running, answers being sent, message bytes held.
    std::size_t open_checks() const noexcept { return checks_.size(); }
    std::size_t pending_results() const noexcept { return results_.size() + held_count_; }
    std::size_t held_bytes() const noexcept { return held_; }

    // No check open, no answer pending, nothing partly read or unsent.
    bool idle() const noexcept;
    // Ends an idle connection to make room at the entrance's cap; calls
    // on_finished, so the owner destroys the session inside.
    void close_idle();

private:
    struct check_t {
        rules::processing_task_data_t record;
        std::uint64_t run = 0;  // which processing a completion belongs to; 0 while collecting
        std::size_t held = 0;   // bytes collected, the envelope's (kept_bytes) and the message's
        std::vector<std::string> pieces;  // the message data until the rule set
        std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    };
    struct pending_result_t {
        zx::RuleSet rule_set;
        ks::MimeScanReport report;
        std::string data;
        std::size_t offset = 0;
    };
    // An answer for a serial whose earlier answer is still going out in
    // pieces (the client reused the serial early): sent once that is done,
    // so that no frame of it lands among the earlier one's pieces.
    struct held_answer_t {
        std::exception_ptr alarm;  // an ALARM when set, else a READY
        zx::RuleSet rule_set;
        ks::MimeScanReport report;
        std::string data;
    };

    void on_sent() override;
    bool holds_partial_message() const override;
    void on_no_room() override;
    void on_ipc_error(const boost::system::error_code& error) override;
    void on_ipc_socket(unsigned serial, const zx::IPSocket& socket) override;
    void on_ipc_helo(unsigned serial, const std::string& helo) override;
    void on_ipc_envelope_from(unsigned serial, const std::string& from) override;
    void on_ipc_envelope_rcpt(unsigned serial, const google::protobuf::RepeatedPtrField<std::string>& rcpt) override;
    void on_ipc_data(unsigned serial, std::string& data) override;
    void on_ipc_rule_set(unsigned serial, zx::RuleSet& rule_set, const ov::ScanOptions& options, bool block_unchecked,
                         bool internal) override;
    void on_ipc_cancel(unsigned serial) override;
    bool on_ipc_keep(unsigned serial, std::size_t bytes) override;

    // The record a piece goes into; null when the piece is to be dropped
    // (the check runs already, or was refused for its size).
    check_t* collecting(unsigned serial);
    bool complete(unsigned serial, std::uint64_t run, const std::exception_ptr& error,
                  const ks::MimeScanReport& report) noexcept;
    void deliver(unsigned serial, std::string data, const zx::RuleSet& rule_set, const ks::MimeScanReport& report);
    // Sends the next piece; false when that was the last.
    bool send_next_piece(unsigned serial, pending_result_t& result);
    // READY, or an ALARM when the answer would not fit into one frame.
    void answer_ready(unsigned serial, const std::string& data, const zx::RuleSet& rule_set,
                      const ks::MimeScanReport& report);
    void answer_alarm(unsigned serial, const std::exception_ptr& error) noexcept;
    // An ALARM now, or after the serial's answer being sent.
    void alarm_in_turn(unsigned serial, const std::exception_ptr& error) noexcept;
    void hold(unsigned serial, held_answer_t answer);
    // Sends the answers held for a serial whose pieces are all out, up to
    // the next one that goes in pieces itself.
    void send_held(unsigned serial);
    void drop_check(std::map<unsigned, check_t>::iterator check);
    // Ends a result (its last piece sent, or cancelled); the answers held for
    // its serial follow when `next` is true.
    void drop_result(std::map<unsigned, pending_result_t>::iterator result, bool next = true);
    void drop_held(unsigned serial);
    // Whether a piece of `size` bytes may be collected: its bytes must fit
    // under the entrances' total, except the first piece held on an empty
    // connection, which came whole in one read and is charged past it.
    bool room_for(std::size_t size);
    // Makes the collected pieces the record's message data.
    static void join_pieces(check_t& check);
    // Ends a collecting check with an ALARM of `code` and drops its later
    // pieces until its rule set.
    void refuse(std::map<unsigned, check_t>::iterator check, zx::ErrorCode code, const std::string& reason) noexcept;
    // A field the check kept is replaced: its bytes go.
    void forget(check_t& check, std::size_t bytes) noexcept;
    // Brings what the pool holds for this session to held_.
    void charge() noexcept;
    void arm_check_timer();
    void on_check_timer();
    // Bad behaviour of the peer that ends the connection: throws.
    [[noreturn]] static void end_session(const std::string& reason);

    delegate_t& owner_;
    session_limits_t limits_;
    rules::processor_t processor_;
    std::uint64_t runs_ = 0;
    std::size_t held_ = 0;
    ks::util::held_bytes_t::share_t charged_;  // held_, in limits_.held_bytes
    std::optional<boost::asio::steady_timer> check_timer_;
    bool check_timer_armed_ = false;
    std::set<unsigned> refused_;  // serials whose pieces are dropped until their rule set
    std::map<unsigned, pending_result_t> results_;
    std::map<unsigned, std::deque<held_answer_t>> held_answers_;
    std::size_t held_count_ = 0;  // answers in held_answers_
    std::map<unsigned, check_t> checks_;  // last: records go first, cancelling their processings
    std::shared_ptr<bool> alive_;
};

}  // namespace ks::legacy::client
