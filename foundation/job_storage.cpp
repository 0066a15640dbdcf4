#include "foundation/job_storage.hpp"

namespace ks::util {

job_storage_t::entry_t& job_storage_t::add()
{
    entries_.push_front(std::unique_ptr<entry_t>(new entry_t(*this)));
    auto& entry = *entries_.front();
    entry.position_ = entries_.begin();
    return entry;
}

void job_storage_t::entry_t::on_finished()
{
    // The erase destroys this entry and, unless someone else holds it, the job.
    job_storage_t& storage = storage_;
    auto on_end = std::move(this->on_end);
    storage.entries_.erase(position_);
    if (storage.entries_.empty())
        storage.empty();
    if (on_end)
        on_end();
}

}  // namespace ks::util
