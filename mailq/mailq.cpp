#include "mailq/mailq.hpp"

#include "foundation/memory/const_buffer.hpp"
#include "foundation/zx/error.hpp"
#include "foundation/zx/log.hpp"
#include "mailq/limits.hpp"

#include <boost/asio/post.hpp>
#include <boost/variant/get.hpp>

#include <limits>
#include <set>
#include <stdexcept>
#include <utility>

namespace ks::mailq {
namespace {

constexpr std::size_t get_kind = 0, put_kind = 1, update_kind = 2, remove_kind = 3, ids_kind = 4;

// Calls a callback of any kind with a failure and the default values of its kind.
struct fail_visitor_t {
    std::exception_ptr error;
    void operator()(mailq_t::get_entry_callback_t& f) const { f(error, mq::Entry(), zx::util::scoped_fd_t()); }
    void operator()(mailq_t::put_entry_callback_t& f) const { f(error, 0); }
    void operator()(mailq_t::update_entry_callback_t& f) const { f(error); }
    void operator()(mailq_t::get_entry_ids_callback_t& f) const { f(error, {}); }
};

}  // namespace

// A link dropped because a request timed out, kept open for the saves it
// carried: the service may still store such an entry and answer late. The
// client was told the save failed and sends the message again, so an entry
// stored after all would be resumed from the queue and delivered twice; it
// is removed as soon as its answer arrives. Everything else on the link is
// ignored. The link goes when every such save is settled, when it fails, or
// after the link idle time.
class mailq_t::late_saves_t final : public ipc_t::delegate_t {
public:
    late_saves_t(mailq_t& owner, std::unique_ptr<ipc_t> link, std::set<std::uint32_t> saves, std::uint32_t serial)
        : owner_(owner), link_(std::move(link)), saves_(std::move(saves)), serial_(serial), timer_(owner.loop_)
    {
        link_->set_delegate(this);
    }

    void start(const std::weak_ptr<late_saves_t>& self)
    {
        self_ = self;
        timer_.arm(owner_.idle_timeout_, [this](const boost::system::error_code&) { done(); });
    }

    void on_put_entry_response(std::uint32_t serial, std::uint64_t entry_id) override
    {
        if (saves_.erase(serial) == 0)
            return;
        if (zx::util::get_log_level() <= zx::util::log_level_t::warning)
            zx::util::log(zx::util::log_level_t::warning, "Mail queue: entry " + std::to_string(entry_id) +
                                                              " was saved after its request timed out; removing it");
        const std::uint32_t removal = ++serial_;
        removals_.emplace(removal, entry_id);
        try {
            link_->remove_entry(removal, entry_id);
        } catch (...) {
            removal_failed(removal, zx::util::exception_text(std::current_exception()));
        }
        settle();
    }
    void on_update_entry_response(std::uint32_t serial) override { on_remove_entry_response(serial); }
    void on_remove_entry_response(std::uint32_t serial) override
    {
        removals_.erase(serial);
        settle();
    }
    void on_alarm(std::uint32_t serial, const zx::Error& error) override
    {
        // A refused save stored nothing; a refused removal leaves the entry behind.
        saves_.erase(serial);
        if (removals_.count(serial))
            removal_failed(serial, cf_proto_exception_t(error).what());
        settle();
    }
    void on_link_error(std::exception_ptr) override
    {
        for (const auto& [serial, id] : std::map<std::uint32_t, std::uint64_t>(removals_))
            removal_failed(serial, "link closed");
        done();
    }
    void on_get_entry_response(std::uint32_t, mq::Entry&&, zx::util::scoped_fd_t&&) override {}
    void on_get_entry_ids_response(std::uint32_t, std::vector<mq::QueueKey>) override {}
    void on_queue_change_notification(mq::Status, std::vector<mq::QueueKey>) override {}
    void on_store_state_notification(std::string) override {}

private:
    void removal_failed(std::uint32_t serial, const std::string& text)
    {
        const auto it = removals_.find(serial);
        if (it == removals_.end())
            return;
        if (zx::util::get_log_level() <= zx::util::log_level_t::error)
            zx::util::log(zx::util::log_level_t::error, "Mail queue: cannot remove entry " +
                                                            std::to_string(it->second) +
                                                            " saved after its request timed out: " + text);
        removals_.erase(it);
    }
    void settle()
    {
        if (saves_.empty() && removals_.empty())
            done();
    }
    // Later from the event loop: the link may be inside its own dispatch.
    void done()
    {
        timer_.cancel();
        boost::asio::post(owner_.loop_, [self = self_] {
            if (auto saves = self.lock())
                saves->owner_.late_saves_.remove(saves);
        });
    }

    mailq_t& owner_;
    std::unique_ptr<ipc_t> link_;
    std::set<std::uint32_t> saves_;
    std::map<std::uint32_t, std::uint64_t> removals_;  // serial -> entry id
    std::uint32_t serial_;
    ks::util::guarded_timer_t timer_;
    std::weak_ptr<late_saves_t> self_;
};

mailq_t::mailq_t(boost::asio::io_context& loop, link_provider_t& provider)
    : loop_(loop),
      provider_(provider),
      idle_timer_(loop),
      request_timer_(loop),
      request_timeout_(limits::request_timeout),
      idle_timeout_(limits::link_idle)
{}

mailq_t::~mailq_t()
{
    // Pending callbacks are dropped unrun; the link closes its socket and any descriptor it holds.
    pending_.clear();
    link_.reset();
    late_saves_.clear();
}

std::uint32_t mailq_t::next_serial()
{
    if (serial_ == std::numeric_limits<std::uint32_t>::max())
        throw std::runtime_error("Job serial number overflow");
    return ++serial_;
}

void mailq_t::do_request(send_t send, callback_t callback)
{
    std::uint32_t serial = next_serial();
    // Registered before anything is sent, so that a provider answering on the caller's stack
    // still finds the request to fail.
    pending_.emplace(serial, pending_t{std::move(callback), std::chrono::steady_clock::now() + request_timeout_});
    if (pending_.size() == 1)
        arm_request_timer();
    if (link_) {
        try {
            send(*link_, serial);
        } catch (...) {
            pending_.erase(serial);
            throw;
        }
        return;
    }
    waiting_.push_back([send = std::move(send), serial](ipc_t& link) { send(link, serial); });
    if (waiting_.size() == 1)
        provider_.get_mailq_link(wrap(
            [this](std::unique_ptr<socket_t> socket, std::exception_ptr error) { on_link(std::move(socket), error); }));
}

void mailq_t::on_link(std::unique_ptr<socket_t> socket, std::exception_ptr error)
{
    if (!error && !socket)
        error = std::make_exception_ptr(std::runtime_error("Mail queue link provider gave no socket"));
    if (error) {
        waiting_.clear();
        // An update lost so is as lost as one on a link that failed; the
        // queues list again once a link is made, not at every failed try.
        relist_on_link_ = true;
        fail_requests(error);
        return;
    }
    auto waiting = std::move(waiting_);
    waiting_.clear();
    try {
        link_ = std::make_unique<ipc_t>(std::move(*socket), static_cast<ipc_t::delegate_t*>(this));
        link_->subscribe_to_queue_changes();
        idle_timer_.arm(idle_timeout_, [this](const boost::system::error_code& ec) { on_idle_expiry(ec); });
        for (auto& send : waiting)
            send(*link_);
    } catch (...) {
        // This runs from the provider's completion: the failure goes to the requests.
        fail_requests(std::current_exception());
        return;
    }
    try {
        linked_();
    } catch (...) {
        if (zx::util::get_log_level() <= zx::util::log_level_t::error)
            zx::util::log(zx::util::log_level_t::error, "Mail queue: a handler of the new link failed: " +
                                                            zx::util::exception_text(std::current_exception()));
    }
    if (std::exchange(relist_on_link_, false))
        relist();
}

void mailq_t::drop_link()
{
    serial_ = 0;
    link_.reset();
    idle_timer_.cancel();
}

void mailq_t::fail_requests(std::exception_ptr error)
{
    fail_requests(std::move(error), link_ != nullptr);
}

void mailq_t::fail_requests(std::exception_ptr error, bool link_was_up)
{
    drop_link();
    if (!waiting_.empty()) {
        // A link still being obtained (a timed-out wait for it): its late answer must not run.
        waiting_.clear();
        invalidate_callbacks();
    }
    request_timer_.cancel();
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [serial, p] : pending) {
        try {
            std::visit(fail_visitor_t{error}, p.callback);
        } catch (...) {
            // Nobody is left to route this to: the failure is logged and the others still hear theirs.
            if (zx::util::get_log_level() <= zx::util::log_level_t::error)
                zx::util::log(zx::util::log_level_t::error,
                              "Mail queue: request " + std::to_string(serial) +
                                  " failure handler failed: " + zx::util::exception_text(std::current_exception()));
        }
    }
    if (link_was_up)
        relist();
}

void mailq_t::relist()
{
    try {
        relist_();
    } catch (...) {
        if (zx::util::get_log_level() <= zx::util::log_level_t::error)
            zx::util::log(zx::util::log_level_t::error,
                          "Mail queue: relisting failed: " + zx::util::exception_text(std::current_exception()));
    }
}

void mailq_t::on_idle_expiry(const boost::system::error_code& ec)
{
    if (ec) {
        fail_requests(std::make_exception_ptr(boost::system::system_error(ec, "timer")));
        return;
    }
    if (pending_.empty())
        drop_link();
    else
        idle_timer_.arm(idle_timeout_, [this](const boost::system::error_code& ec) { on_idle_expiry(ec); });
}

void mailq_t::arm_request_timer()
{
    if (pending_.empty())
        return;
    // Serials grow with time within a link, so the first pending request is the oldest.
    auto wait = pending_.begin()->second.deadline - std::chrono::steady_clock::now();
    request_timer_.arm(std::max(wait, std::chrono::steady_clock::duration::zero()),
                       [this](const boost::system::error_code& ec) { on_request_expiry(ec); });
}

void mailq_t::on_request_expiry(const boost::system::error_code& ec)
{
    if (ec) {
        fail_requests(std::make_exception_ptr(boost::system::system_error(ec, "timer")));
        return;
    }
    if (pending_.empty())
        return;
    if (pending_.begin()->second.deadline <= std::chrono::steady_clock::now()) {
        const bool link_was_up = link_ != nullptr;
        keep_link_for_late_saves();
        fail_requests(std::make_exception_ptr(
                          cf_exception_t(cf_make_error_code(zx::EC_NETWORK_TIMEDOUT), "Mail queue request timed out")),
                      link_was_up);
        return;
    }
    arm_request_timer();
}

void mailq_t::keep_link_for_late_saves()
{
    if (!link_)
        return;  // nothing was sent yet
    std::set<std::uint32_t> saves;
    for (const auto& [serial, p] : pending_)
        if (p.callback.index() == put_kind)
            saves.insert(serial);
    if (saves.empty())
        return;
    auto kept = std::make_shared<late_saves_t>(*this, std::move(link_), std::move(saves), serial_);
    late_saves_.push_back(kept);
    kept->start(kept);
}

mailq_t::callback_t mailq_t::take(std::uint32_t serial, std::size_t kind)
{
    pending_t& p = pending_.at(serial);  // an unknown serial ends the link with std::out_of_range
    std::size_t have = p.callback.index();
    bool fits =
        have == kind || ((kind == update_kind || kind == remove_kind) && (have == update_kind || have == remove_kind));
    if (!fits)
        throw boost::bad_get();
    callback_t callback = std::move(p.callback);
    pending_.erase(serial);
    if (pending_.empty())
        request_timer_.cancel();
    return callback;
}

void mailq_t::get_entry(std::uint64_t entry_id, get_entry_callback_t callback)
{
    do_request([entry_id](ipc_t& link, std::uint32_t serial) { link.get_entry(serial, entry_id); },
               callback_t(std::in_place_index<get_kind>, std::move(callback)));
}

void mailq_t::put_entry(mq::Status status, mq::Entry entry, std::shared_ptr<const zx::util::scoped_fd_t> fd,
                        put_entry_callback_t callback)
{
    put_entry(status, std::make_shared<const mq::Entry>(std::move(entry)), std::move(fd), std::move(callback));
}

void mailq_t::put_entry(mq::Status status, std::shared_ptr<const mq::Entry> shared_entry,
                        std::shared_ptr<const zx::util::scoped_fd_t> fd, put_entry_callback_t callback)
{
    do_request([status, shared_entry, fd = std::move(fd)](
                   ipc_t& link, std::uint32_t serial) { link.put_entry(serial, status, *shared_entry, fd); },
               callback_t(std::in_place_index<put_kind>, std::move(callback)));
}

void mailq_t::update_entry(std::uint64_t entry_id, mq::EntryUpdate update,
                           std::shared_ptr<const ks::memory::const_buffer_t> message, update_entry_callback_t callback)
{
    auto shared_update = std::make_shared<const mq::EntryUpdate>(std::move(update));
    do_request([entry_id, shared_update, fd = ks::memory::shared_file(std::move(message))](
                   ipc_t& link, std::uint32_t serial) { link.update_entry(serial, entry_id, *shared_update, fd); },
               callback_t(std::in_place_index<update_kind>, std::move(callback)));
}

void mailq_t::remove_entry(std::uint64_t entry_id, remove_entry_callback_t callback)
{
    do_request([entry_id](ipc_t& link, std::uint32_t serial) { link.remove_entry(serial, entry_id); },
               callback_t(std::in_place_index<remove_kind>, std::move(callback)));
}

void mailq_t::get_entry_ids(mq::Status status, boost::optional<std::uint64_t> entry_id,
                            boost::optional<std::uint64_t> limit, boost::optional<std::uint64_t> next_access_ts,
                            get_entry_ids_callback_t callback)
{
    do_request(
        [status, entry_id, limit, next_access_ts](ipc_t& link, std::uint32_t serial) {
            link.get_entry_ids(serial, status, entry_id, limit, next_access_ts);
        },
        callback_t(std::in_place_index<ids_kind>, std::move(callback)));
}

void mailq_t::on_get_entry_response(std::uint32_t serial, mq::Entry&& entry, zx::util::scoped_fd_t&& fd)
{
    try {
        auto callback = take(serial, get_kind);
        std::get<get_kind>(callback)(nullptr, std::move(entry), std::move(fd));
    } catch (...) {
        fail_requests(std::current_exception());
    }
}

void mailq_t::on_put_entry_response(std::uint32_t serial, std::uint64_t entry_id)
{
    try {
        auto callback = take(serial, put_kind);
        std::get<put_kind>(callback)(nullptr, entry_id);
    } catch (...) {
        fail_requests(std::current_exception());
    }
}

void mailq_t::on_update_entry_response(std::uint32_t serial)
{
    try {
        auto callback = take(serial, update_kind);
        // Either kind: both hold the same callback type.
        if (callback.index() == update_kind)
            std::get<update_kind>(callback)(nullptr);
        else
            std::get<remove_kind>(callback)(nullptr);
    } catch (...) {
        fail_requests(std::current_exception());
    }
}

void mailq_t::on_remove_entry_response(std::uint32_t serial)
{
    on_update_entry_response(serial);
}

void mailq_t::on_get_entry_ids_response(std::uint32_t serial, std::vector<mq::QueueKey> keys)
{
    try {
        auto callback = take(serial, ids_kind);
        std::get<ids_kind>(callback)(nullptr, std::move(keys));
    } catch (...) {
        fail_requests(std::current_exception());
    }
}

void mailq_t::on_alarm(std::uint32_t serial, const zx::Error& error)
{
    try {
        pending_t& p = pending_.at(serial);
        callback_t callback = std::move(p.callback);
        pending_.erase(serial);
        if (pending_.empty())
            request_timer_.cancel();
        std::visit(fail_visitor_t{std::make_exception_ptr(cf_proto_exception_t(error))}, callback);
        // A refused update leaves the service's record as it was. (A refused
        // removal leaves a delivered entry behind: listing it again at once
        // would only send it a second time sooner.)
        if (callback.index() == update_kind)
            relist();
    } catch (...) {
        fail_requests(std::current_exception());
    }
}

// A slot that throws leaves here into the message layer's guard, which ends the link.
void mailq_t::on_queue_change_notification(mq::Status status, std::vector<mq::QueueKey> keys)
{
    queue_change_(status, std::move(keys));
}

void mailq_t::on_store_state_notification(std::string store_path)
{
    store_path_(std::move(store_path));
}

void mailq_t::on_link_error(std::exception_ptr error)
{
    fail_requests(std::move(error));
}

bool entry_gone(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const cf_proto_exception_t& e) {
        return e.code == zx::EC_RECORD_NOT_FOUND;
    } catch (...) {
        return false;
    }
}

}  // namespace ks::mailq
