// Keeps the jobs an owner has started (the SMTP and BCC services, the
// pipeline's task starters) alive until each reports its end, and tells the
// owner each time none is left.
#pragma once

#include "foundation/job.hpp"
#include "foundation/signal.hpp"

#include <functional>
#include <list>
#include <memory>

namespace ks::util {

class job_storage_t {
public:
    class entry_t : public job_t::delegate_t {
    public:
        // Removes the entry, releasing the job, and fires `empty` when it was the last.
        void on_finished() override;

        // The caller stores the job here, then starts it with this entry as its delegate.
        std::shared_ptr<job_t> job;
        // Called once the job has ended and the entry is gone; not when the storage is destroyed.
        std::function<void()> on_end;

    private:
        friend class job_storage_t;
        explicit entry_t(job_storage_t& storage) : storage_(storage) {}

        job_storage_t& storage_;
        std::list<std::unique_ptr<entry_t>>::iterator position_;
    };

    job_storage_t() = default;
    job_storage_t(const job_storage_t&) = delete;
    job_storage_t& operator=(const job_storage_t&) = delete;
    // Releases the jobs still running without firing `empty`.
    ~job_storage_t() = default;

    // A new entry at the front, without a job yet.
    entry_t& add();

    std::size_t size() const { return entries_.size(); }

    signal_t<void()> empty;

private:
    std::list<std::unique_ptr<entry_t>> entries_;
};

}  // namespace ks::util
