/*
 * Setters fill one pending protobuf update and an optional message buffer, and the destructor
 * hands both to the delegate in a single call. Moving the object passes that duty on, so one
 * change set is not sent twice. The delegate and the entry are held by plain pointer and must
 * outlive the object.
 */
#include "mailq/scoped_update.hpp"

#include "foundation/memory/const_buffer.hpp"
#include "foundation/zx/log.hpp"

#include <exception>

namespace ks::mailq {

scoped_update_t::scoped_update_t(delegate_t& delegate, const mq::Entry& entry)
    : delegate_(&delegate), entry_(&entry), exceptions_(std::uncaught_exceptions())
{}

scoped_update_t::scoped_update_t(scoped_update_t&& other) noexcept
    : delegate_(std::exchange(other.delegate_, nullptr)),
      entry_(other.entry_),
      message_(std::move(other.message_)),
      exceptions_(other.exceptions_)
{
    update_.Swap(&other.update_);
}

scoped_update_t::~scoped_update_t()
{
    // Comparing with the starting count lets an object created during unwinding still send: opened
    // at 1 and closed at 1, it is delivered; at 2 it is dropped. An update with no changes is
    // delivered too.
    if (delegate_ == nullptr || std::uncaught_exceptions() > exceptions_)
        return;
    try {
        delegate_->apply_update(std::move(update_), std::move(message_));
    } catch (...) {
        // A destructor cannot pass it on; the entry keeps its state and the change is reported lost.
        if (zx::util::get_log_level() <= zx::util::log_level_t::error)
            zx::util::log(zx::util::log_level_t::error,
                          "Cannot send entry update: " + zx::util::exception_text(std::current_exception()));
    }
}

void scoped_update_t::set_sender(const mq::SmtpSender& sender)
{
    *update_.mutable_smtp_sender() = sender;
}

void scoped_update_t::set_status(mq::Status status)
{
    update_.set_status(status);
}

void scoped_update_t::defer(std::chrono::milliseconds delay)
{
    using namespace std::chrono;
    // Counted from the entry, not from the pending update, so a second call replaces the first
    // instead of adding another attempt.
    update_.set_attempts(entry_->attempts() + 1);
    std::int64_t now_ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    // Division drops the fraction: 100.7 s plus 1500 ms gives 102.
    update_.set_next_access_ts(static_cast<std::uint64_t>((now_ns + delay.count() * 1000000) / 1000000000));
}

void scoped_update_t::set_message(std::shared_ptr<ks::memory::const_buffer_t> message)
{
    message_ = std::move(message);
}

void scoped_update_t::set_recipients(const std::vector<mq::SmtpRecipient>& recipients)
{
    // Appends, so repeated calls accumulate; an empty list leaves the update without recipients.
    for (const auto& r : recipients)
        *update_.add_smtp_recipient() = r;
}

mq::MimePart& scoped_update_t::find_or_add_part(const std::string& path)
{
    for (auto& part : *update_.mutable_mime_part())
        if (part.path() == path)
            return part;
    mq::MimePart* part = update_.add_mime_part();
    part->set_path(path);
    return *part;
}

void scoped_update_t::add_samples(std::string path, const std::vector<std::string>& sample_ids)
{
    mq::MimePart& part = find_or_add_part(path);
    // Ids are not checked for duplicates.
    for (const auto& id : sample_ids)
        part.add_tavrix_sample()->set_id(id);
}

void scoped_update_t::add_analysis(std::string path, const std::string& sample_id, const std::string& params,
                                   const std::string& analysis_id)
{
    mq::MimePart& part = find_or_add_part(path);
    mq::TavrixSample* sample = nullptr;
    // The first sample with this id takes the analysis; an unknown id gets a new sample.
    for (auto& s : *part.mutable_tavrix_sample())
        if (s.id() == sample_id) {
            sample = &s;
            break;
        }
    if (sample == nullptr) {
        sample = part.add_tavrix_sample();
        sample->set_id(sample_id);
    }
    mq::TavrixAnalysis* analysis = sample->add_analysis();
    analysis->set_params(params);
    analysis->set_id(analysis_id);
}

}  // namespace ks::mailq
