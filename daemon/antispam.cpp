/*
 * Hands the client's requests for a link to requests_ and re-emits its error_signal as
 * state_signal; the scoped connection, declared last, is cut before client_ is destroyed.
 */
#include "daemon/antispam.hpp"

namespace ks::service {

antispam_t::antispam_t(boost::asio::io_context& io, ks::quorad::tie_t& tie)
    : requests_(io, tie, ks::quorad::sibling_t::antispam, "the anti-spam engine"),
      client_(io, this),
      state_connection_(client_.error_signal.connect([this](std::exception_ptr e) { state_signal(e); }))
{}

antispam_t::~antispam_t() = default;

void antispam_t::get_antispam_link(
    std::function<void(std::exception_ptr, std::unique_ptr<boost::asio::local::stream_protocol::socket>)> callback)
{
    requests_.get_local(std::move(callback));
}

}  // namespace ks::service
