// The daemon's client of the mail queue and quarantine service: numbers requests, pairs answers
// with their callbacks over one link opened on demand, fails everything pending when the link
// fails, and relays the service's notifications as signals.
#pragma once

#include "foundation/callback_wrapper.hpp"
#include "foundation/zx/scoped_fd.hpp"
#include "foundation/guarded_timer.hpp"
#include "mailq/ipc.hpp"

#include "mail_quarantine_kestrad_ipc.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/optional/optional.hpp>
#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/signals2/signal_type.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <variant>
#include <vector>

namespace ks::memory {
class const_buffer_t;
}

namespace ks::mailq {

class mailq_t final : private ipc_t::delegate_t, public ks::util::callback_wrapper_t {
public:
    using socket_t = boost::asio::local::stream_protocol::socket;

    class link_provider_t {
    public:
        virtual ~link_provider_t() = default;
        // Calls back once: a connected socket and an empty pointer, or no socket and the failure.
        virtual void get_mailq_link(std::function<void(std::unique_ptr<socket_t>, std::exception_ptr)> callback) = 0;
    };

    using get_entry_callback_t = std::function<void(std::exception_ptr, mq::Entry, zx::util::scoped_fd_t)>;
    using put_entry_callback_t = std::function<void(std::exception_ptr, std::uint64_t entry_id)>;
    using update_entry_callback_t = std::function<void(std::exception_ptr)>;
    using remove_entry_callback_t = std::function<void(std::exception_ptr)>;
    using get_entry_ids_callback_t = std::function<void(std::exception_ptr, std::vector<mq::QueueKey>)>;

    using queue_change_signal_t =
        boost::signals2::signal_type<void(mq::Status, std::vector<mq::QueueKey>),
                                     boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;
    using relist_signal_t =
        boost::signals2::signal_type<void(), boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;
    using store_path_signal_t =
        boost::signals2::signal_type<void(std::string),
                                     boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;

    mailq_t(boost::asio::io_context& loop, link_provider_t& provider);
    mailq_t(const mailq_t&) = delete;
    mailq_t& operator=(const mailq_t&) = delete;
    // Drops the link and the pending callbacks without calling them.
    ~mailq_t() override;

    // Each callback runs exactly once on the event loop, never after the client is destroyed.
    // A request that throws ("Job serial number overflow") has registered nothing.
    void get_entry(std::uint64_t entry_id, get_entry_callback_t callback);
    void put_entry(mq::Status status, mq::Entry entry, std::shared_ptr<const zx::util::scoped_fd_t> fd,
                   put_entry_callback_t callback);
    // The same with the entry shared instead of copied: the client keeps its
    // reference only until the request has been written, so by the time the
    // callback runs the caller holds the only one.
    void put_entry(mq::Status status, std::shared_ptr<const mq::Entry> entry,
                   std::shared_ptr<const zx::util::scoped_fd_t> fd, put_entry_callback_t callback);
    void update_entry(std::uint64_t entry_id, mq::EntryUpdate update,
                      std::shared_ptr<const ks::memory::const_buffer_t> message, update_entry_callback_t callback);
    void remove_entry(std::uint64_t entry_id, remove_entry_callback_t callback);
    void get_entry_ids(mq::Status status, boost::optional<std::uint64_t> entry_id, boost::optional<std::uint64_t> limit,
                       boost::optional<std::uint64_t> next_access_ts, get_entry_ids_callback_t callback);

    queue_change_signal_t& queue_change_signal() { return queue_change_; }
    store_path_signal_t& store_path_signal() { return store_path_; }
    // Fired when the service's records may no longer be what this process
    // told it: an established link failed (after its requests were failed),
    // a link was made after one could not be, or the service refused an
    // update. A deferral lost so leaves its entry due earlier than the key
    // this process released for it, possibly behind a queue's cursor, so the
    // queues list again from their start.
    relist_signal_t& relist_signal() { return relist_; }
    // Fired when a link has been made, after the requests that waited for it were sent.
    relist_signal_t& linked_signal() { return linked_; }

    // For tests and the daemon's limits; takes effect for requests made afterwards.
    void set_request_timeout(std::chrono::steady_clock::duration timeout) { request_timeout_ = timeout; }
    void set_idle_timeout(std::chrono::steady_clock::duration timeout) { idle_timeout_ = timeout; }
    bool linked() const { return link_ != nullptr; }
    std::size_t pending() const { return pending_.size(); }

private:
    using callback_t = std::variant<get_entry_callback_t, put_entry_callback_t, update_entry_callback_t,
                                    remove_entry_callback_t, get_entry_ids_callback_t>;
    struct pending_t {
        callback_t callback;
        std::chrono::steady_clock::time_point deadline;
    };
    using send_t = std::function<void(ipc_t&, std::uint32_t serial)>;
    class late_saves_t;

    std::uint32_t next_serial();
    void do_request(send_t send, callback_t callback);
    void on_link(std::unique_ptr<socket_t> socket, std::exception_ptr error);
    void fail_requests(std::exception_ptr error);
    // A link that was up when it failed fires the relist signal afterwards.
    void fail_requests(std::exception_ptr error, bool link_was_up);
    void relist();
    void keep_link_for_late_saves();
    void drop_link();
    void on_idle_expiry(const boost::system::error_code& ec);
    void arm_request_timer();
    void on_request_expiry(const boost::system::error_code& ec);
    callback_t take(std::uint32_t serial, std::size_t kind);
    template <typename Answer>
    void complete(std::uint32_t serial, Answer answer);

    void on_get_entry_response(std::uint32_t serial, mq::Entry&& entry, zx::util::scoped_fd_t&& fd) override;
    void on_put_entry_response(std::uint32_t serial, std::uint64_t entry_id) override;
    void on_update_entry_response(std::uint32_t serial) override;
    void on_remove_entry_response(std::uint32_t serial) override;
    void on_get_entry_ids_response(std::uint32_t serial, std::vector<mq::QueueKey> keys) override;
    void on_queue_change_notification(mq::Status status, std::vector<mq::QueueKey> keys) override;
    void on_store_state_notification(std::string store_path) override;
    void on_alarm(std::uint32_t serial, const zx::Error& error) override;
    void on_link_error(std::exception_ptr error) override;

    boost::asio::io_context& loop_;
    link_provider_t& provider_;
    std::uint32_t serial_ = 0;
    std::vector<std::function<void(ipc_t&)>> waiting_;
    std::unique_ptr<ipc_t> link_;
    // A link could not be made: the first one made afterwards fires the relist signal.
    bool relist_on_link_ = false;
    std::map<std::uint32_t, pending_t> pending_;
    queue_change_signal_t queue_change_;
    relist_signal_t relist_;
    relist_signal_t linked_;
    store_path_signal_t store_path_;
    ks::util::guarded_timer_t idle_timer_;
    ks::util::guarded_timer_t request_timer_;
    std::chrono::steady_clock::duration request_timeout_;
    std::chrono::steady_clock::duration idle_timeout_;
    // Links given up on with saves still unanswered (see keep_link_for_late_saves).
    std::list<std::shared_ptr<late_saves_t>> late_saves_;
};

// Whether an error is the service's answer that the entry asked for no
// longer exists.
bool entry_gone(const std::exception_ptr& error);

}  // namespace ks::mailq
