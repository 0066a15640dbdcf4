/*
 * Bridges the mail queue client to the sibling connector: a link request goes out through quorad,
 * and the answer comes back reordered, with the socket moved into an owning pointer.
 */
#include "daemon/mailq.hpp"

#include "daemon/util/sibling_link.hpp"
#include "daemon/quorad/tie.hpp"

namespace ks::service {

mailq_t::mailq_t(boost::asio::io_context& io, ks::quorad::tie_t& tie)
    : io_(io), tie_(tie), client_(io, *this), store_(io, client_)
{}

mailq_t::~mailq_t() = default;

void mailq_t::get_mailq_link(
    std::function<void(std::unique_ptr<boost::asio::local::stream_protocol::socket>, std::exception_ptr)> callback)
{
    util::connect_sibling(
        io_, tie_, ks::quorad::sibling_t::mailq,
        wrap([callback = std::move(callback)](std::exception_ptr error,
                                              std::optional<boost::asio::local::stream_protocol::socket> socket) {
            // A missing socket without an error ends here too: the client then gets null for both.
            if (error || !socket)
                return callback(nullptr, error);
            callback(std::make_unique<boost::asio::local::stream_protocol::socket>(std::move(*socket)), nullptr);
        }));
}

}  // namespace ks::service
