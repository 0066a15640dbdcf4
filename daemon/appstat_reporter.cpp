/*
 * Counts requests per front end in a protobuf record that is swapped out at each timer tick. The
 * count functions go through touch(), which finds the front end's record and ignores unknown
 * numbers. on_timer() takes the filled record, works out from it what the new one must start with,
 * sends it and arms the timer again. Requests begun in one period and finished in a later one stay
 * balanced through the base field.
 */
#include "daemon/appstat_reporter.hpp"

#include "daemon/quorad/tie.hpp"

#include "kestrad_appstat.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <utility>

namespace ks::service {

namespace {

zx::RequestStat* front_end(zx::KestradAppStat& stat, int fe)
{
    switch (fe) {
    case fe_native:
        return stat.mutable_native();
    case fe_milter:
        return stat.mutable_milter();
    case fe_spamd:
        return stat.mutable_spamd();
    case fe_rspamd:
        return stat.mutable_rspamd();
    case fe_smtp:
        return stat.mutable_smtp();
    default:
        return nullptr;
    }
}

// The front end's record for counting: its outcome records exist from the
// first count of the period on.
zx::RequestStat* touch(zx::KestradAppStat& stat, int fe)
{
    auto* rs = front_end(stat, fe);
    if (rs && !rs->has_out()) {
        rs->mutable_out()->mutable_repacked();
        rs->mutable_out()->mutable_rejected();
    }
    return rs;
}

// The reading twin of the lookup above: it gives null for a front end without a record, where the
// mutable accessors would create one.
const zx::RequestStat* front_end(const zx::KestradAppStat& stat, int fe)
{
    switch (fe) {
    case fe_native:
        return stat.has_native() ? &stat.native() : nullptr;
    case fe_milter:
        return stat.has_milter() ? &stat.milter() : nullptr;
    case fe_spamd:
        return stat.has_spamd() ? &stat.spamd() : nullptr;
    case fe_rspamd:
        return stat.has_rspamd() ? &stat.rspamd() : nullptr;
    case fe_smtp:
        return stat.has_smtp() ? &stat.smtp() : nullptr;
    default:
        return nullptr;
    }
}

// Categories are the numbers block_category() returns; any number but 0, 1 and 2 counts as other.
void bump(zx::BlockedRequestStat& blocked, int category)
{
    switch (category) {
    case 0:
        blocked.set_threat(blocked.threat() + 1);
        break;
    case 1:
        blocked.set_url(blocked.url() + 1);
        break;
    case 2:
        blocked.set_spam(blocked.spam() + 1);
        break;
    default:
        blocked.set_other(blocked.other() + 1);
        break;
    }
}

std::uint64_t blocked_sum(const zx::BlockedRequestStat& b)
{
    // Widened before adding, so that the sum of four counters can't wrap at 32 bits.
    return std::uint64_t(b.threat()) + b.url() + b.spam() + b.other();
}

// Requests received and not yet finished at the end of a period.
std::uint32_t pending(const zx::RequestStat& rs)
{
    // With base 2, 5 received, 3 passed, 1 error and 1 rejected, 7 were started and 5 finished: 2
    // are pending and become the next base.
    const std::uint64_t started = std::uint64_t(rs.base()) + rs.in();
    const auto& out = rs.out();
    const std::uint64_t finished =
        std::uint64_t(out.passed()) + out.errors() + blocked_sum(out.repacked()) + blocked_sum(out.rejected());
    // More finished than started gives 0; the unsigned difference would wrap to a huge base.
    return finished >= started ? 0 : static_cast<std::uint32_t>(started - finished);
}

}  // namespace

int block_category(std::string_view reason)
{
    if (reason == "threat")
        return 0;
    if (reason == "url")
        return 1;
    if (reason == "spam")
        return 2;
    return 3;
}

// Holds the timer and the protobuf record, so that the header needs only forward declarations of
// them.
class appstat_reporter_t::impl_t {
public:
    impl_t(boost::asio::io_context& io, ks::quorad::tie_t& tie, std::chrono::milliseconds period)
        : timer(io), tie(&tie), period(period)
    {}

    boost::asio::steady_timer timer;
    ks::quorad::tie_t* tie;
    std::chrono::milliseconds period;
    zx::KestradAppStat stat;
};

appstat_reporter_t::appstat_reporter_t(boost::asio::io_context& io, ks::quorad::tie_t& tie,
                                       std::chrono::milliseconds period)
    : impl_(std::make_unique<impl_t>(io, tie, period))
{
    arm();
}

appstat_reporter_t::~appstat_reporter_t()
{
    // The cancelled handler still runs once; the stale flag makes it a no-op.
    invalidate_callbacks();
    impl_->timer.cancel();
}

void appstat_reporter_t::arm()
{
    // Called from the constructor and from on_timer(), when no wait is pending: expires_after()
    // would cancel one. The period runs from this call, so the time a tick's handling takes adds
    // to the interval.
    impl_->timer.expires_after(impl_->period);
    impl_->timer.async_wait(wrap([this](const boost::system::error_code& ec) { on_timer(ec); }));
}

void appstat_reporter_t::on_timer(const boost::system::error_code& ec)
{
    if (ec == boost::asio::error::operation_aborted)
        return;
    if (ec)
        throw boost::system::system_error(ec, "statistics timer");

    // The swap empties the live record without copying the counts. What must survive the period,
    // the pending requests and the client number, is then written back from the snapshot.
    zx::KestradAppStat snapshot;
    snapshot.Swap(&impl_->stat);
    auto& next = impl_->stat;
    for (int fe = 0; fe < front_end_count; ++fe) {
        // as_const picks the reading lookup, so that a front end that saw nothing isn't added to
        // the snapshot about to be sent.
        const auto* before = front_end(std::as_const(snapshot), fe);
        front_end(next, fe)->set_base(before ? pending(*before) : 0);
    }
    // The number of clients is a level, not a count per period: a client may disconnect many
    // periods after it connected.
    next.set_clients(snapshot.clients());
    impl_->tie->send_stat(snapshot);
    arm();
}

const zx::KestradAppStat& appstat_reporter_t::current() const
{
    return impl_->stat;
}

void appstat_reporter_t::count_in(int fe)
{
    if (auto* rs = touch(impl_->stat, fe))
        rs->set_in(rs->in() + 1);
}

void appstat_reporter_t::count_passed(int fe)
{
    if (auto* rs = touch(impl_->stat, fe))
        rs->mutable_out()->set_passed(rs->out().passed() + 1);
}

void appstat_reporter_t::count_rejected(int fe, int category)
{
    // touch() comes first even for a single outcome: it creates both outcome records, so a period
    // with one rejection also carries an empty repacked record.
    if (auto* rs = touch(impl_->stat, fe))
        bump(*rs->mutable_out()->mutable_rejected(), category);
}

void appstat_reporter_t::count_repacked(int fe, int category)
{
    if (auto* rs = touch(impl_->stat, fe))
        bump(*rs->mutable_out()->mutable_repacked(), category);
}

void appstat_reporter_t::count_error(int fe)
{
    if (auto* rs = touch(impl_->stat, fe))
        rs->mutable_out()->set_errors(rs->out().errors() + 1);
}

void appstat_reporter_t::client_connected()
{
    impl_->stat.set_clients(impl_->stat.clients() + 1);
}

void appstat_reporter_t::client_disconnected()
{
    impl_->stat.set_clients(impl_->stat.clients() - 1);
}

}  // namespace ks::service
