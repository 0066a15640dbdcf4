// The outcome of work done off the event loop: the value (index 0) or the
// exception it ended with (index 1).
#pragma once

#include <exception>
#include <utility>
#include <variant>

namespace ks::util {

template <typename T>
class result_t : public std::variant<T, std::exception_ptr> {
public:
    using base_t = std::variant<T, std::exception_ptr>;
    using base_t::base_t;

    bool has_value() const noexcept { return this->index() == 0; }
    // The exception, empty when there is a value.
    std::exception_ptr error() const noexcept { return has_value() ? nullptr : std::get<1>(*this); }
    // The value; rethrows the exception when there is none.
    T& value() &
    {
        if (!has_value())
            std::rethrow_exception(std::get<1>(*this));
        return std::get<0>(*this);
    }
    T&& value() && { return std::move(value()); }
};

}  // namespace ks::util
