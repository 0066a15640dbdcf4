// One asynchronous service operation handed to the script side: a scan,
// cure or sandbox analysis that every coroutine waiting on it shares.
#pragma once

#include <exception>
#include <functional>
#include <list>
#include <memory>

namespace ks::util {

// The outcome of one service request as the script objects hold it. The
// service sets error or result and calls complete() once, on the event loop;
// an operation may also come back finished already (a refused request), which
// callers check after adding their waiter. Dropping it cancels the request.
template <typename T>
class async_operation_t {
public:
    virtual ~async_operation_t() = default;

    bool finished() const noexcept { return error || result; }

    // Calls every waiter in the order of addition. The list leaves the object
    // first, so a waiter may destroy the operation.
    void complete()
    {
        auto waiting = std::move(waiters);
        waiters.clear();
        for (auto& w : waiting)
            w();
    }

    std::exception_ptr error;
    std::shared_ptr<T> result;
    std::list<std::function<void()>> waiters;
};

}  // namespace ks::util
