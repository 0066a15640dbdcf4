// The policy driver as the pipeline's check step sees it: it is fed the
// connection facts, the envelope and the message as they arrive and answers
// once with a verdict or an error. The SMTP and BCC services make drivers
// through a driver factory.
#pragma once

#include "smtp/connect.hpp"
#include "smtp/envelope.hpp"
#include "smtp/pipeline/verdict.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace ks::memory {
class const_buffer_t;
}

namespace ks::tavrix {
class cache_t;
}

namespace ks::smtp::proc {

class driver_t {
public:
    // How a driver answers. A driver answers exactly once, with one call,
    // and makes it its last action on its own state: the delegate may
    // destroy the driver inside the call.
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        virtual void on_verdict(const verdict_t& verdict) = 0;
        virtual void on_error(std::exception_ptr error) = 0;
        // Whether the message's save (new messages only) has yet to report.
        // Until on_store_result the driver then keeps its record of the
        // message (summary line, statistics) to itself, so that the record
        // says what the client was told: a failed save is answered with a
        // temporary failure whatever the policy decided.
        virtual bool awaits_store() const { return false; }
    };

    virtual ~driver_t() = default;
    // In this order, each at most once; the driver may keep the pointers.
    virtual void on_connect(std::shared_ptr<const connect_t> connect) = 0;
    virtual void on_envelope(std::shared_ptr<const envelope_t> envelope) = 0;
    virtual void on_mail(std::shared_ptr<ks::memory::const_buffer_t> message) = 0;
    // The save awaited (see awaits_store) has ended: error empty when stored.
    // At most once, before or after the driver answered; never after a
    // failed save when the driver had not answered (it is destroyed then).
    virtual void on_store_result(std::exception_ptr) {}
};

// Gives a driver a sandbox-analysis cache for one MIME part, kept with the
// message's queue entry. The callback always runs later from the event loop,
// never inside make_cache, and only once the queue entry is known.
class cache_factory_t {
public:
    virtual ~cache_factory_t() = default;
    virtual void make_cache(std::string part_path,
                            std::function<void(std::unique_ptr<ks::tavrix::cache_t>)> callback) = 0;
};

// Implemented by the entrance's service; called once per checked message.
// The returned driver is never empty.
class driver_factory_t {
public:
    virtual ~driver_factory_t() = default;
    virtual std::unique_ptr<driver_t> make_driver(driver_t::delegate_t& delegate, std::shared_ptr<const std::string> id,
                                                  std::weak_ptr<cache_factory_t> cache_factory) = 0;
};

}  // namespace ks::smtp::proc
