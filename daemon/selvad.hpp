// The look-up daemon's service: owns the selvad client and gives it its links
// through quorad.
#pragma once

#include "clients/selvad/selvad.hpp"
#include "daemon/service.hpp"
#include "daemon/sibling_request.hpp"

namespace ks::service {

class selvad_t final : public ks::util::service_t, public ks::selvad::selvad_t::link_provider_t {
public:
    selvad_t(boost::asio::io_context& io, ks::quorad::tie_t& tie);
    ~selvad_t() override;

    void get_selvad_link(
        std::function<void(std::exception_ptr, std::unique_ptr<ks::util::stream_socket_t>)> callback) override;

    ks::selvad::selvad_t& client() { return client_; }
    util::sibling_requests_t& requests() { return requests_; }

private:
    util::sibling_requests_t requests_;
    ks::selvad::selvad_t client_;
};

}  // namespace ks::service
