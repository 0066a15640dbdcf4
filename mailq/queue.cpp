#include "mailq/queue.hpp"

#include "foundation/log_escape.hpp"
#include "foundation/zx/error.hpp"
#include "foundation/zx/log.hpp"
#include "mailq/limits.hpp"
#include "mailq/mailq.hpp"
#include "mailq/store.hpp"

#include <algorithm>
#include <ctime>
#include <optional>

namespace ks::mailq {
namespace {

bool key_less(const mq::QueueKey& a, const mq::QueueKey& b)
{
    if (a.next_access_ts() != b.next_access_ts())
        return a.next_access_ts() < b.next_access_ts();
    return a.entry_id() < b.entry_id();
}

// The service's refusal of a request (an ALARM answer), as opposed to a failure of the link.
bool refused(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const cf_proto_exception_t&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::uint64_t now_ts()
{
    return static_cast<std::uint64_t>(std::time(nullptr));
}

}  // namespace

queue_t::queue_t(delegate_t& delegate, mailq_t& mailq, store_t& store, boost::asio::io_context& loop, mq::Status status)
    : delegate_(delegate),
      mailq_(mailq),
      store_(store),
      status_(status),
      poll_timer_(loop),
      due_timer_(loop),
      poll_interval_(limits::empty_page_poll),
      retry_interval_(limits::stalled_retry)
{
    queue_change_ = mailq_.queue_change_signal().connect(
        [this](mq::Status s, const std::vector<mq::QueueKey>& keys) { on_queue_change(s, keys); });
    key_released_ =
        store_.released_signal().connect([this](mq::Status s, const mq::QueueKey& key) { on_key_released(s, key); });
    relist_ = mailq_.relist_signal().connect([this] { on_relist(); });
}

queue_t::~queue_t()
{
    queue_change_.disconnect();
    key_released_.disconnect();
    relist_.disconnect();
    poll_timer_.cancel();
    due_timer_.cancel();
    invalidate_callbacks();
}

void queue_t::start()
{
    running_ = true;
    if (!keys_.empty())
        schedule();
    else
        get_keys();
}

void queue_t::forget_answers()
{
    waiting_empty_poll_ = false;
    listing_ = false;
    fetching_ = false;
    invalidate_callbacks();
    poll_timer_.cancel();
    due_timer_.cancel();
}

void queue_t::on_timer_error(const boost::system::error_code& ec)
{
    // Routed to the owner instead of out of the event loop; the queue then waits to try again.
    stall();
    delegate_.on_error(status_, std::make_exception_ptr(boost::system::system_error(ec, "timer")));
}

// Nothing is outstanding after a failure: come back later instead of staying idle for good.
void queue_t::stall()
{
    poll_timer_.arm(retry_interval_, [this](const boost::system::error_code& ec) {
        if (ec)
            return on_timer_error(ec);
        guarded([this] { resume(); });
    });
}

// Timer expiries start requests from the event loop: a failure goes to the delegate, not out of the loop.
void queue_t::guarded(const std::function<void()>& step)
{
    try {
        step();
    } catch (...) {
        stall();
        delegate_.on_error(status_, std::current_exception());
    }
}

void queue_t::resume()
{
    if (!running_)
        return;
    if (keys_.empty())
        get_keys();
    else
        schedule();
}

void queue_t::get_keys()
{
    released_since_listing_.clear();
    listing_ = true;
    std::uint64_t asked_ts = cursor_ts_;
    mailq_.get_entry_ids(status_, cursor_id_, limits::page_size, cursor_ts_,
                         wrap([this, asked_ts](std::exception_ptr error, std::vector<mq::QueueKey> keys) {
                             on_keys(asked_ts, error, std::move(keys));
                         }));
}

void queue_t::on_keys(std::uint64_t asked_ts, std::exception_ptr error, std::vector<mq::QueueKey> keys)
{
    listing_ = false;
    if (error) {
        stall();
        delegate_.on_error(status_, error);
        return;
    }
    if (keys.empty() && !released_since_listing_.empty()) {
        // The page may have been made before that key came back.
        get_keys();
        return;
    }
    listed_to_end_ = keys.size() < limits::page_size;
    if (keys.empty() && !keys_.empty()) {
        // Only keys filed again after a fault are left: the first of them is waited for.
        schedule();
        return;
    }
    if (keys.empty()) {
        waiting_empty_poll_ = true;
        poll_timer_.arm(poll_interval_, [this](const boost::system::error_code& ec) {
            waiting_empty_poll_ = false;
            if (ec)
                return on_timer_error(ec);
            guarded([this] { get_keys(); });
        });
        return;
    }
    if (keys.front().next_access_ts() < asked_ts) {
        // Thrown into the client's dispatch, which drops the link; this queue keeps keys and cursor.
        stall();
        throw cf_exception_t(cf_make_error_code(zx::EC_PROTOCOL_VIOLATION),
                             "Entry received from MailQuarantine is too old");
    }
    cursor_ts_ = keys.back().next_access_ts();
    cursor_id_ = keys.back().entry_id();
    for (auto& key : keys) {
        // An entry that failed lately keeps its back-off through a listing from the start.
        const auto fault = faults_.find(key.entry_id());
        if (fault != faults_.end() && fault->second.due_ts > key.next_access_ts())
            key.set_next_access_ts(fault->second.due_ts);
        file_key(key);
    }
    // A key released while the page was on its way was after the cursor of
    // the request, and may now be at or before the new one: the service
    // lists only what follows it, so such a key is filed here or never.
    auto released = std::move(released_since_listing_);
    released_since_listing_.clear();
    for (const auto& key : released)
        if (at_or_before_cursor(key))
            file_key(key);
    schedule();
}

bool queue_t::at_or_before_cursor(const mq::QueueKey& key) const
{
    return cursor_id_ && (key.next_access_ts() < cursor_ts_ ||
                          (key.next_access_ts() == cursor_ts_ && key.entry_id() <= *cursor_id_));
}

bool queue_t::file_key(const mq::QueueKey& key)
{
    const boost::optional<std::uint64_t> front =
        keys_.empty() ? boost::none : boost::make_optional(keys_.front().entry_id());
    // One key per entry: the newest due time replaces one listed before.
    const auto same = std::find_if(keys_.begin(), keys_.end(),
                                   [&](const mq::QueueKey& k) { return k.entry_id() == key.entry_id(); });
    const bool front_replaced = same == keys_.begin() && same != keys_.end();
    if (same != keys_.end())
        keys_.erase(same);
    keys_.insert(std::lower_bound(keys_.begin(), keys_.end(), key, key_less), key);
    return front_replaced || !front || keys_.front().entry_id() != *front;
}

void queue_t::schedule()
{
    const mq::QueueKey& front = keys_.front();
    // A key filed again after a fault may lie past the cursor: the entries
    // listed before it are fetched first, or they would wait for its back-off.
    if (!listed_to_end_ && !at_or_before_cursor(front)) {
        get_keys();
        return;
    }
    auto now = now_ts();
    if (now < front.next_access_ts()) {
        // One second more: the wake-up then falls after the due second and finds the key due.
        std::chrono::seconds wait(front.next_access_ts() + 1 - now);
        due_timer_.arm(wait, [this](const boost::system::error_code& ec) {
            if (ec)
                return on_timer_error(ec);
            guarded([this] { schedule(); });
        });
        return;
    }
    get_entry(front.entry_id());
}

void queue_t::get_entry(std::uint64_t entry_id)
{
    fetching_ = true;
    mailq_.get_entry(entry_id, wrap([this](std::exception_ptr error, mq::Entry entry, zx::util::scoped_fd_t fd) {
                         on_entry_answer(error, std::move(entry), std::move(fd));
                     }));
}

void queue_t::on_entry_answer(std::exception_ptr error, mq::Entry entry, zx::util::scoped_fd_t fd)
{
    fetching_ = false;
    const bool gone = error && entry_gone(error);
    if (error && !gone && !refused(error)) {
        // The link failed: every queue lists again once there is a new one.
        stall();
        delegate_.on_error(status_, error);
        return;
    }
    std::uint64_t id = keys_.front().entry_id();
    keys_.pop_front();
    if (error && !gone)
        return entry_fault(id, "request refused: " + zx::util::exception_text(error));
    if (gone)
        faults_.erase(id);
    const auto now = now_ts();
    // Skipped: an entry removed since it was listed (its key would
    // otherwise be asked for again and again, and nothing behind it), one
    // held by a task of this process (it comes back through its release),
    // and one whose record is due later than its key said (listed before
    // its last deferral was stored: handed out now, it would be retried
    // early and its back-off lost). Such a key is filed again when the
    // service will not list it after the cursor.
    if (error || store_.in_use(id) || (entry.has_next_access_ts() && entry.next_access_ts() > now)) {
        if (!error && !store_.in_use(id)) {
            mq::QueueKey later;
            later.set_entry_id(id);
            later.set_next_access_ts(entry.next_access_ts());
            if (at_or_before_cursor(later))
                file_key(later);
        }
        next_key();
        return;
    }
    std::optional<entry_t> fetched;
    try {
        fetched.emplace(entry_t(mailq_, store_, id, status_, std::move(entry), std::move(fd)));
    } catch (...) {
        // Its message file is missing, short or cannot be mapped: a fault of this entry, not of the link.
        return entry_fault(id, zx::util::exception_text(std::current_exception()));
    }
    faults_.erase(id);
    running_ = false;
    delegate_.on_entry(std::move(*fetched));
}

void queue_t::next_key()
{
    if (!keys_.empty())
        schedule();
    else
        get_keys();
}

void queue_t::entry_fault(std::uint64_t id, const std::string& text)
{
    if (faults_.size() >= limits::remembered_faults && faults_.count(id) == 0)
        faults_.clear();
    fault_t& fault = faults_[id];
    std::chrono::seconds wait = limits::entry_fault_wait;
    for (unsigned i = 0; i < fault.count && wait < limits::entry_fault_wait_limit; ++i)
        wait *= 2;
    wait = std::min(wait, std::chrono::seconds(limits::entry_fault_wait_limit));
    fault.due_ts = now_ts() + static_cast<std::uint64_t>(wait.count());
    // Once per run of failures: an entry that stays bad is not logged at every try.
    const auto level = fault.count == 0 ? zx::util::log_level_t::error : zx::util::log_level_t::debug;
    ++fault.count;
    if (zx::util::get_log_level() <= level)
        zx::util::log(level, "Mail queue: entry " + std::to_string(id) + " of " + mq::Status_Name(status_) +
                                 " cannot be handed out (" + ks::util::log_escape(text) + "); asked for again in " +
                                 std::to_string(wait.count()) + " s, the entries behind it go on");
    mq::QueueKey later;
    later.set_entry_id(id);
    later.set_next_access_ts(fault.due_ts);
    file_key(later);
    // Entries may have come after the cursor since the last page.
    listed_to_end_ = false;
    schedule();
}

void queue_t::restart_listing()
{
    keys_.clear();
    released_since_listing_.clear();
    listed_to_end_ = false;
    cursor_ts_ = 0;
    cursor_id_.reset();
}

void queue_t::on_queue_change(mq::Status status, const std::vector<mq::QueueKey>& keys)
{
    if (status != status_)
        return;
    for (const auto& key : keys)
        if (key.next_access_ts() != 0)
            throw cf_exception_t(cf_make_error_code(zx::EC_NOT_IMPLEMENTED), "Expected queue flush");
    restart_listing();
    if (running_) {
        forget_answers();
        get_keys();
    }
}

// Whatever this queue held may be out of date: an entry's lost deferral
// leaves it listed by the service before the cursor, where no later page
// finds it. Held entries and those due later are skipped when fetched, so
// listing everything again hands nothing out twice or early. The request
// goes from the event loop after a short wait, never inside the failing
// link's dispatch, and a service that drops every link is not asked in a
// tight loop; a queue handed out of (not running) lists on its next start.
void queue_t::on_relist()
{
    restart_listing();
    if (!running_)
        return;
    forget_answers();
    poll_timer_.arm(limits::relist_wait, [this](const boost::system::error_code& ec) {
        if (ec)
            return on_timer_error(ec);
        guarded([this] { get_keys(); });
    });
}

void queue_t::on_key_released(mq::Status status, const mq::QueueKey& key)
{
    if (status != status_)
        return;
    if (!at_or_before_cursor(key)) {
        // The service lists it on a later page. A queue that waits out an
        // empty page's poll asks for that page now, and one whose request is
        // under way asks again after an empty answer: a deferred entry is due
        // after its retry interval, usually long before the poll.
        listed_to_end_ = false;
        if (listing_)
            released_since_listing_.push_back(key);
        // Waiting for a key filed again after a fault is waiting as after an empty page.
        const bool idle =
            keys_.empty() ? waiting_empty_poll_ : !listing_ && !fetching_ && !at_or_before_cursor(keys_.front());
        if (running_ && idle) {
            forget_answers();
            guarded([this] { get_keys(); });
        }
        return;
    }
    const bool front = file_key(key);
    if (running_ && front) {
        forget_answers();
        schedule();
    }
}

}  // namespace ks::mailq
