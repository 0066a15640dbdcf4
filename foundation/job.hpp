// A job is one asynchronous step of the message pipeline (receive, save,
// reply, check, apply, send, and the per-message task itself). It is held by
// a shared pointer and reports its end once to the delegate it was started with.
#pragma once

namespace ks::util {

class job_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        // Called exactly once when the job has ended; may destroy the job, so
        // the job touches none of its members afterwards.
        virtual void on_finished() = 0;
    };

    virtual ~job_t() = default;
};

}  // namespace ks::util
