// State reporter: keeps one error code per component and sends the whole
// record to quorad whenever one changes and after every configuration that
// was applied without error.
#pragma once

#include "daemon/service.hpp"

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include <exception>
#include <memory>
#include <vector>

namespace zx {
class KestradAppInfo;
}
namespace ks::quorad {
class tie_t;
}

namespace ks::service {

// How a component reports its state: empty when it works, otherwise the
// error that stops it.
using state_signal_t = boost::signals2::signal<void(const std::exception_ptr&)>;

class appinfo_reporter_t : public ks::util::service_t {
public:
    // The record fields a source may drive; zxs_state and dnsxl_state have
    // no source and stay EC_OK.
    enum class source_t { scan, antispam, milter, spamd, rspamd, smtp, bcc };

    // The revision is read by reference: the reporter always sends the one in force.
    appinfo_reporter_t(ks::quorad::tie_t& tie, const unsigned int& revision);
    ~appinfo_reporter_t() override;

    // Connects the state signal of one source; the connection ends with the reporter.
    void watch(source_t source, state_signal_t& signal);

    // Sends the record with the current revision.
    void apply() override;

    const zx::KestradAppInfo& info() const;

private:
    void on_state(source_t source, const std::exception_ptr& state);

    ks::quorad::tie_t& tie_;
    const unsigned int& revision_;
    std::unique_ptr<zx::KestradAppInfo> info_;
    std::vector<boost::signals2::scoped_connection> connections_;
};

}  // namespace ks::service
