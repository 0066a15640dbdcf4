/*
 * Turns the state signals of several components into error codes held in one protobuf record. Each
 * emission reaches on_state(), which maps the exception to a code and stores and sends it if it
 * differs from the one held. apply() sends without that comparison.
 */
#include "daemon/appinfo_reporter.hpp"

#include "daemon/quorad/tie.hpp"
#include "foundation/zx/error.hpp"

#include "kestrad_appinfo.pb.h"

namespace ks::service {

appinfo_reporter_t::appinfo_reporter_t(ks::quorad::tie_t& tie, const unsigned int& revision)
    : tie_(tie), revision_(revision), info_(std::make_unique<zx::KestradAppInfo>())
{
    // Gives the first emission of a source a working state to be compared with: only another code
    // causes a send.
    info_->set_scan_state(zx::EC_OK);
    info_->set_zxs_state(zx::EC_OK);
    info_->set_antispam_state(zx::EC_OK);
    info_->set_dnsxl_state(zx::EC_OK);
    info_->set_milter_state(zx::EC_OK);
    info_->set_spamd_state(zx::EC_OK);
    info_->set_rspamd_state(zx::EC_OK);
    info_->set_smtp_state(zx::EC_OK);
    info_->set_bcc_state(zx::EC_OK);
}

// The scoped connections are released before the record goes.
appinfo_reporter_t::~appinfo_reporter_t()
{
    connections_.clear();
}

void appinfo_reporter_t::watch(source_t source, state_signal_t& signal)
{
    // The source is bound by value, so one handler serves all signals. It holds a raw this, which
    // is why the connection must not outlive the reporter.
    connections_.emplace_back(
        signal.connect([this, source](const std::exception_ptr& state) { on_state(source, state); }));
}

void appinfo_reporter_t::on_state(source_t source, const std::exception_ptr& state)
{
    const zx::ErrorCode code = cf_proto_code_of_ptr(state);
    auto& info = *info_;
    zx::ErrorCode current;
    // The switch picks a getter's value and a setter, so that the comparison and the send are
    // written once below.
    void (zx::KestradAppInfo::*set)(zx::ErrorCode);
    switch (source) {
    case source_t::scan:
        current = info.scan_state();
        set = &zx::KestradAppInfo::set_scan_state;
        break;
    case source_t::antispam:
        current = info.antispam_state();
        set = &zx::KestradAppInfo::set_antispam_state;
        break;
    case source_t::milter:
        current = info.milter_state();
        set = &zx::KestradAppInfo::set_milter_state;
        break;
    case source_t::spamd:
        current = info.spamd_state();
        set = &zx::KestradAppInfo::set_spamd_state;
        break;
    case source_t::rspamd:
        current = info.rspamd_state();
        set = &zx::KestradAppInfo::set_rspamd_state;
        break;
    case source_t::smtp:
        current = info.smtp_state();
        set = &zx::KestradAppInfo::set_smtp_state;
        break;
    case source_t::bcc:
        current = info.bcc_state();
        set = &zx::KestradAppInfo::set_bcc_state;
        break;
    default:
        return;
    }
    // Signals may repeat the same state, as the anti-spam service does after every answered check.
    // Two failures in a row with one code send one record.
    if (current == code)
        return;
    (info.*set)(code);
    tie_.send_info(info, revision_);
}

void appinfo_reporter_t::apply()
{
    tie_.send_info(*info_, revision_);
}

const zx::KestradAppInfo& appinfo_reporter_t::info() const
{
    return *info_;
}

}  // namespace ks::service
