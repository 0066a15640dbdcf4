// The anti-spam engine's service: owns the client, gives it plain local
// sockets through quorad (its link passes descriptors), and reports the
// client's state to the state reporter.
#pragma once

#include "clients/antispam/antispam.hpp"
#include "daemon/appinfo_reporter.hpp"
#include "daemon/service.hpp"
#include "daemon/sibling_request.hpp"

namespace ks::service {

class antispam_t final : public ks::util::service_t, public ks::antispam::antispam_t::link_provider_t {
public:
    antispam_t(boost::asio::io_context& io, ks::quorad::tie_t& tie);
    ~antispam_t() override;

    void get_antispam_link(
        std::function<void(std::exception_ptr, std::unique_ptr<boost::asio::local::stream_protocol::socket>)> callback)
        override;

    ks::antispam::antispam_t& client() { return client_; }
    util::sibling_requests_t& requests() { return requests_; }

    // Every answered check and every link failure: its error, or empty.
    state_signal_t state_signal;

private:
    util::sibling_requests_t requests_;
    ks::antispam::antispam_t client_;
    boost::signals2::scoped_connection state_connection_;
};

}  // namespace ks::service
