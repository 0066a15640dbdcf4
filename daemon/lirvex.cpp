/*
 * Supplies the lirvex client with its connections: client_ asks this object for a link, and
 * requests_ obtains it through quorad.
 */
#include "daemon/lirvex.hpp"

namespace ks::service {

lirvex_t::lirvex_t(boost::asio::io_context& io, ks::quorad::tie_t& tie)
    : requests_(io, tie, ks::quorad::sibling_t::lirvex, "Lirvex"), client_(io, this)
{}

lirvex_t::~lirvex_t() = default;

void lirvex_t::get_lirvex_link(
    std::function<void(std::exception_ptr, std::unique_ptr<ks::util::stream_socket_t>)> callback)
{
    requests_.get(std::move(callback));
}

}  // namespace ks::service
