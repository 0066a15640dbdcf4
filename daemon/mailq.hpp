// The mail queue service: owns the mail queue client and the queue store over it, and gives the
// client its links, each time asking quorad where the service listens.
#pragma once

#include "daemon/service.hpp"
#include "foundation/callback_wrapper.hpp"
#include "mailq/mailq.hpp"
#include "mailq/store.hpp"

#include <boost/asio/io_context.hpp>

namespace ks::quorad {
class tie_t;
}

namespace ks::service {

class mailq_t final : public ks::util::service_t,
                      public ks::mailq::mailq_t::link_provider_t,
                      private ks::util::callback_wrapper_t {
public:
    mailq_t(boost::asio::io_context& io, ks::quorad::tie_t& tie);
    // The store goes before the client it uses.
    ~mailq_t() override;

    // Asks quorad for the socket path and connects within the sibling time limit; the client
    // gets the connected socket first and the error second.
    void get_mailq_link(
        std::function<void(std::unique_ptr<boost::asio::local::stream_protocol::socket>, std::exception_ptr)> callback)
        override;

    ks::mailq::mailq_t& client() { return client_; }
    ks::mailq::store_t& store() { return store_; }

private:
    boost::asio::io_context& io_;
    ks::quorad::tie_t& tie_;
    ks::mailq::mailq_t client_;
    ks::mailq::store_t store_;
};

}  // namespace ks::service
