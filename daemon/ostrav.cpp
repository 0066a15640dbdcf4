/*
 * Joins the scanning client to quorad's link requests and passes the scanner's errors on as
 * service state.
 */
#include "daemon/ostrav.hpp"

#include "application.pb.h"

namespace ks::service {

// state_connection_ is the last member, so it disconnects first and no scanner signal reaches a
// half-destroyed object.
ostrav_t::ostrav_t(boost::asio::io_context& io, ks::quorad::tie_t& tie)
    : requests_(io, tie, ks::quorad::sibling_t::ostrav, "Ostrav"),
      client_(io, zx::APP_KESTRAD, this),
      scanner_(client_),
      state_connection_(scanner_.error_signal.connect([this](std::exception_ptr e) { state_signal(e); }))
{}

// The scanner goes before the client it works through.
ostrav_t::~ostrav_t() = default;

void ostrav_t::get_ostrav_link(
    std::function<void(std::exception_ptr, std::unique_ptr<ks::util::stream_socket_t>)> callback)
{
    requests_.get(std::move(callback));
}

}  // namespace ks::service
