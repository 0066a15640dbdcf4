// Signals for objects that live on one event loop thread: no locks, and a
// signal with one or two listeners allocates its state once and then only
// its slots. Slots run in the order they were connected; a slot disconnected
// during an emission (its listener destroyed by an earlier slot, or the
// signal itself destroyed) is not called after that, and one connected
// during an emission waits for the next. A slot's callable is released when it is disconnected,
// or once its running call returns.
#pragma once

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

namespace ks::util {

namespace detail {

class slot_state_t {
public:
    slot_state_t() = default;
    slot_state_t(const slot_state_t&) = delete;
    slot_state_t& operator=(const slot_state_t&) = delete;

    bool connected() const noexcept { return connected_; }

    void disconnect() noexcept
    {
        connected_ = false;
        if (calling_ == 0)
            release();
    }

protected:
    ~slot_state_t() = default;
    virtual void release() noexcept = 0;

    // Marks a call running; the callable outlives a disconnection made inside it.
    class call_guard_t {
    public:
        explicit call_guard_t(slot_state_t& slot) noexcept : slot_(slot) { ++slot_.calling_; }
        ~call_guard_t()
        {
            if (--slot_.calling_ == 0 && !slot_.connected_)
                slot_.release();
        }
        call_guard_t(const call_guard_t&) = delete;
        call_guard_t& operator=(const call_guard_t&) = delete;

    private:
        slot_state_t& slot_;
    };

private:
    bool connected_ = true;
    unsigned calling_ = 0;
};

}  // namespace detail

// A handle on one slot; copies name the same slot. Outliving the signal is harmless.
class connection_t {
public:
    connection_t() = default;
    explicit connection_t(std::weak_ptr<detail::slot_state_t> slot) noexcept : slot_(std::move(slot)) {}

    void disconnect() const noexcept
    {
        if (auto slot = slot_.lock())
            slot->disconnect();
    }
    bool connected() const noexcept
    {
        auto slot = slot_.lock();
        return slot && slot->connected();
    }

private:
    std::weak_ptr<detail::slot_state_t> slot_;
};

// Disconnects its slot when destroyed or assigned another.
class scoped_connection_t : public connection_t {
public:
    scoped_connection_t() = default;
    scoped_connection_t(connection_t connection) noexcept : connection_t(std::move(connection)) {}
    scoped_connection_t(scoped_connection_t&&) noexcept = default;
    scoped_connection_t(const scoped_connection_t&) = delete;
    scoped_connection_t& operator=(const scoped_connection_t&) = delete;
    ~scoped_connection_t() { disconnect(); }

    scoped_connection_t& operator=(scoped_connection_t&& other) noexcept
    {
        if (this != &other) {
            disconnect();
            connection_t::operator=(std::move(other));
        }
        return *this;
    }
    scoped_connection_t& operator=(connection_t connection) noexcept
    {
        disconnect();
        connection_t::operator=(std::move(connection));
        return *this;
    }

    // Gives up the slot without disconnecting it.
    connection_t release() noexcept { return std::move(static_cast<connection_t&>(*this)); }
};

template <typename Signature>
class signal_t;

template <typename... Args>
class signal_t<void(Args...)> {
public:
    using slot_type = std::function<void(Args...)>;

    signal_t() = default;
    signal_t(const signal_t&) = delete;
    signal_t& operator=(const signal_t&) = delete;
    ~signal_t() { disconnect_all_slots(); }

    connection_t connect(slot_type callable)
    {
        if (!state_)
            state_ = std::make_shared<state_t>();
        else if (state_->emitting == 0)
            prune();
        auto slot = std::make_shared<slot_t>(std::move(callable));
        state_->slots.push_back(slot);
        return connection_t(std::move(slot));
    }

    void operator()(Args... args) const
    {
        if (!state_)
            return;
        // Held for the emission: a slot may destroy this signal.
        const std::shared_ptr<state_t> state = state_;
        const emission_t emission(*state);
        const std::size_t count = state->slots.size();
        for (std::size_t i = 0; i < count; ++i) {
            // A copy: slots connected meanwhile may move the vector.
            const std::shared_ptr<slot_t> slot = state->slots[i];
            if (slot->connected())
                slot->call(args...);
        }
    }

    bool empty() const noexcept { return num_slots() == 0; }

    std::size_t num_slots() const noexcept
    {
        std::size_t count = 0;
        if (state_)
            for (const auto& slot : state_->slots)
                count += slot->connected() ? 1 : 0;
        return count;
    }

    void disconnect_all_slots() noexcept
    {
        if (state_)
            for (const auto& slot : state_->slots)
                slot->disconnect();
    }

private:
    class slot_t final : public detail::slot_state_t {
    public:
        explicit slot_t(slot_type callable) : callable_(std::move(callable)) {}

        void call(Args&... args)
        {
            const call_guard_t running(*this);
            callable_(args...);
        }

    private:
        void release() noexcept override { slot_type().swap(callable_); }

        slot_type callable_;
    };

    struct state_t {
        boost::container::small_vector<std::shared_ptr<slot_t>, 2> slots;
        unsigned emitting = 0;
    };

    class emission_t {
    public:
        explicit emission_t(state_t& state) noexcept : state_(state) { ++state_.emitting; }
        ~emission_t() { --state_.emitting; }
        emission_t(const emission_t&) = delete;
        emission_t& operator=(const emission_t&) = delete;

    private:
        state_t& state_;
    };

    // Drops disconnected slots; never during an emission, which walks by index.
    void prune() noexcept
    {
        auto& slots = state_->slots;
        slots.erase(std::remove_if(slots.begin(), slots.end(),
                                   [](const std::shared_ptr<slot_t>& slot) { return !slot->connected(); }),
                    slots.end());
    }

    std::shared_ptr<state_t> state_;
};

}  // namespace ks::util
