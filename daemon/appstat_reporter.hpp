// Statistics reporter: counts requests per front end and, once a second,
// sends the counts of the past second to quorad and starts counting afresh,
// carrying the requests still pending as the next period's base.
#pragma once

#include "daemon/service.hpp"
#include "foundation/callback_wrapper.hpp"

#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>
#include <string_view>

namespace boost::asio {
class io_context;
}
namespace zx {
class KestradAppStat;
}
namespace ks::quorad {
class tie_t;
}

namespace ks::service {

// Front-end numbers, as the rule engine's interface enum numbers them.
enum front_end_t : int { fe_native = 0, fe_milter = 1, fe_spamd = 2, fe_rspamd = 3, fe_smtp = 4 };
inline constexpr int front_end_count = 5;

// Block category of a verdict's reason: "threat" 0, "url" 1, "spam" 2, else 3.
int block_category(std::string_view reason);

class appstat_reporter_t : public ks::util::service_t, public ks::util::callback_wrapper_t {
public:
    // Starts counting and arms the timer; the period is one second but for tests.
    appstat_reporter_t(boost::asio::io_context& io, ks::quorad::tie_t& tie,
                       std::chrono::milliseconds period = std::chrono::seconds(1));
    ~appstat_reporter_t() override;

    // Front ends outside 0..4 are ignored: the counters exist for those five only.
    void count_in(int front_end);
    void count_passed(int front_end);
    void count_rejected(int front_end, int category);
    void count_repacked(int front_end, int category);
    void count_error(int front_end);
    void client_connected();
    void client_disconnected();

    // The record being filled in the current period (for tests and collectors).
    const zx::KestradAppStat& current() const;

private:
    class impl_t;
    void arm();
    void on_timer(const boost::system::error_code& ec);

    std::unique_ptr<impl_t> impl_;
};

}  // namespace ks::service
