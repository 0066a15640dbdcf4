// The scanning daemon's service: owns the ostrav client and the blob scanner
// over it, gives the client its links through quorad, and reports the
// scanner's state (the error of the last finished scan) to the state reporter.
#pragma once

#include "clients/ostrav/blob_scanner.hpp"
#include "daemon/appinfo_reporter.hpp"
#include "daemon/service.hpp"
#include "daemon/sibling_request.hpp"

namespace ks::service {

class ostrav_t final : public ks::util::service_t, public ks::ostrav::ostrav_t::link_provider_t {
public:
    ostrav_t(boost::asio::io_context& io, ks::quorad::tie_t& tie);
    ~ostrav_t() override;

    void get_ostrav_link(
        std::function<void(std::exception_ptr, std::unique_ptr<ks::util::stream_socket_t>)> callback) override;

    ks::ostrav::ostrav_t& client() { return client_; }
    ks::ostrav::blob_scanner_t& scanner() { return scanner_; }
    util::sibling_requests_t& requests() { return requests_; }

    // Every finished scan: its error, or empty.
    state_signal_t state_signal;

private:
    util::sibling_requests_t requests_;
    ks::ostrav::ostrav_t client_;
    ks::ostrav::blob_scanner_t scanner_;
    boost::signals2::scoped_connection state_connection_;
};

}  // namespace ks::service
