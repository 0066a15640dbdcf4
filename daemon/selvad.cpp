/*
 * Answers the look-up client's link requests through requests_, which is declared before client_
 * and so is built first and destroyed last.
 */
#include "daemon/selvad.hpp"

namespace ks::service {

selvad_t::selvad_t(boost::asio::io_context& io, ks::quorad::tie_t& tie)
    : requests_(io, tie, ks::quorad::sibling_t::selvad, "Selvad"), client_(io, this)
{}

selvad_t::~selvad_t() = default;

void selvad_t::get_selvad_link(
    std::function<void(std::exception_ptr, std::unique_ptr<ks::util::stream_socket_t>)> callback)
{
    requests_.get(std::move(callback));
}

}  // namespace ks::service
