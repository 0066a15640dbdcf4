// The URL-category daemon's service: owns the lirvex client and gives it its
// links through quorad.
#pragma once

#include "clients/lirvex/lirvex.hpp"
#include "daemon/service.hpp"
#include "daemon/sibling_request.hpp"

namespace ks::service {

class lirvex_t final : public ks::util::service_t, public ks::lirvex::lirvex_t::link_provider_t {
public:
    lirvex_t(boost::asio::io_context& io, ks::quorad::tie_t& tie);
    ~lirvex_t() override;

    void get_lirvex_link(
        std::function<void(std::exception_ptr, std::unique_ptr<ks::util::stream_socket_t>)> callback) override;

    ks::lirvex::lirvex_t& client() { return client_; }
    util::sibling_requests_t& requests() { return requests_; }

private:
    util::sibling_requests_t requests_;
    ks::lirvex::lirvex_t client_;
};

}  // namespace ks::service
