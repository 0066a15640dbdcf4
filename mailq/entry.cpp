/*
 * Holds one queue entry in memory, its record, status and message bytes, and passes changes to the
 * store under the entry's id. Updates and removals are sent without waiting; a failure is only
 * logged, and the local copy keeps the change. Later calls work from that local copy, so an update
 * has to be applied before the back-off is asked for or the entry is released.
 */
#include "mailq/entry.hpp"

#include "foundation/memory/const_buffer.hpp"
#include "foundation/zx/error.hpp"
#include "foundation/zx/log.hpp"
#include "mailq/mailq.hpp"
#include "mailq/store.hpp"

#include <boost/system/system_error.hpp>

#include <sys/stat.h>

#include <cerrno>

namespace ks::mailq {
namespace {

// An empty message is a valid message: it maps to an empty buffer instead of a failing zero-length map.
std::shared_ptr<ks::memory::const_buffer_t> map_message(zx::util::scoped_fd_t file, std::uint64_t size)
{
    if (size == 0)
        return std::make_shared<ks::memory::const_buffer_t>();
    // Bytes mapped past the end of a file fault when read: a file shorter than its size is refused.
    struct stat st;
    if (::fstat(file.get(), &st) != 0)
        throw boost::system::system_error(errno, boost::system::system_category(), "fstat");
    // A longer file is accepted and the buffer still gets size: for a size of 100, a file of 120
    // bytes passes and one of 80 is refused.
    if (static_cast<std::uint64_t>(st.st_size) < size)
        throw cf_exception_t(cf_make_error_code(zx::EC_UNEXPECTED_EOF), "Message file is shorter than its size (" +
                                                                            std::to_string(st.st_size) + " < " +
                                                                            std::to_string(size) + ")");
    return std::make_shared<ks::memory::const_buffer_t>(std::move(file), static_cast<std::size_t>(size));
}

// For the store's callbacks, which report a failure here instead of throwing.
void log_error(const std::string& text)
{
    if (zx::util::get_log_level() <= zx::util::log_level_t::error)
        zx::util::log(zx::util::log_level_t::error, text);
}

}  // namespace

entry_t::entry_t(mailq_t& mailq, store_t& store, std::uint64_t id, mq::Status status, mq::Entry record,
                 std::shared_ptr<ks::memory::const_buffer_t> message)
    : mailq_(&mailq), store_(&store), id_(id), status_(status), record_(std::move(record)), message_(std::move(message))
{
    store_->register_id(id_);
}

// The size is read from record_ because the parameter has been moved from by then, so record_ must
// be declared before message_. If mapping throws, the body does not run and the id is not
// registered.
entry_t::entry_t(mailq_t& mailq, store_t& store, std::uint64_t id, mq::Status status, mq::Entry record,
                 zx::util::scoped_fd_t file)
    : mailq_(&mailq),
      store_(&store),
      id_(id),
      status_(status),
      record_(std::move(record)),
      message_(map_message(std::move(file), record_.message_size()))
{
    store_->register_id(id_);
}

// The id is already registered, so it is not registered again. The source keeps its id and store
// pointer but is left with an empty record and no message, so it must not be used to release the
// entry.
entry_t::entry_t(entry_t&& other) noexcept
    : mailq_(other.mailq_),
      store_(other.store_),
      id_(other.id_),
      status_(other.status_),
      message_(std::move(other.message_))
{
    record_.Swap(&other.record_);
}

entry_t& entry_t::operator=(entry_t&& other) noexcept
{
    // Without this test a self-assignment would clear the record.
    if (this != &other) {
        mailq_ = other.mailq_;
        store_ = other.store_;
        id_ = other.id_;
        status_ = other.status_;
        // Cleared before the swap so that the source ends up empty and not with this entry's old
        // record.
        record_.Clear();
        record_.Swap(&other.record_);
        message_ = std::move(other.message_);
    }
    return *this;
}

// Tells the store nothing: giving the entry back takes an explicit release.
entry_t::~entry_t() = default;

void entry_t::apply_update(mq::EntryUpdate update, std::shared_ptr<ks::memory::const_buffer_t> message)
{
    if (message) {
        message_ = message;
        // Set before the update is sent, so the store gets the new size together with the new
        // bytes.
        update.set_message_size(message->size());
    }
    // The callback captures the id and not this, since the entry may be moved or destroyed before
    // the answer comes.
    std::uint64_t id = id_;
    store_->update_entry(id_, update, message, [id](std::exception_ptr error) {
        if (error)
            log_error("Cannot update entry " + std::to_string(id) + ": " + zx::util::exception_text(error));
    });
    // The local copy changes at once; the service's answer is not waited for.
    if (update.has_status())
        status_ = update.status();
    if (update.has_attempts())
        record_.set_attempts(update.attempts());
    // Recipients and parts are appended, not replaced: two recipients in the record and one in the
    // update make three. Fields the update does not set stay as they are.
    for (const auto& r : update.smtp_recipient())
        *record_.add_smtp_recipient() = r;
    for (const auto& p : update.mime_part())
        *record_.add_mime_part() = p;
    if (update.has_next_access_ts())
        record_.set_next_access_ts(update.next_access_ts());
}

void entry_t::remove()
{
    std::uint64_t id = id_;
    store_->remove_entry(id_, [id](std::exception_ptr error) {
        if (error)
            log_error("Unable to remove entry " + std::to_string(id) + ": " + zx::util::exception_text(error));
    });
}

std::optional<std::chrono::milliseconds> entry_t::longest_wait() const
{
    return store_->longest_wait(id_);
}

void entry_t::note_wait(std::chrono::milliseconds wait)
{
    store_->note_wait(id_, wait);
}

// Uses the local attempt count, which already includes an update just applied even if the store
// has not answered yet.
std::uint64_t entry_t::back_off_base() const
{
    return store_->back_off_base(id_, record_.attempts());
}

// The key is built from the current local status and time, with 0 standing for a record without a
// next access time.
void entry_t::release()
{
    mq::QueueKey key;
    key.set_entry_id(id_);
    key.set_next_access_ts(record_.has_next_access_ts() ? record_.next_access_ts() : 0);
    store_->release(status_, key);
}

}  // namespace ks::mailq
