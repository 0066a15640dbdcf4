// What every condition entry point returns: a value decided from data at
// hand, or the object that will decide it later.
#pragma once

#include <exception>
#include <functional>
#include <memory>

namespace ks::legacy::rules {

class evaluation_t {
public:
    virtual ~evaluation_t() = default;
    // Calls back at most once, never from within start.
    virtual void start(const std::function<void(const std::exception_ptr&, bool)>& done) = 0;
    // A completion not yet delivered is dropped.
    virtual void cancel() = 0;
};

struct condition_result_t {
    bool evaluated = true;
    bool value = false;  // the raw result, before the negative flag
    std::shared_ptr<evaluation_t> evaluation;

    static condition_result_t now(bool value) { return {true, value, nullptr}; }
    static condition_result_t later(std::shared_ptr<evaluation_t> evaluation)
    {
        return {false, false, std::move(evaluation)};
    }
};

}  // namespace ks::legacy::rules
