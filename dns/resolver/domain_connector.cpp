/*
 * Tries the addresses of a host one after another and hands the outcome to a single completion.
 * connect resolves the name and stores the addresses in a shared attempt, whose next() starts a
 * timer and a connect for one address and runs again after a failure. The pending handlers keep
 * the attempt alive, so it does not need the connector once connect has returned. The round number
 * ties each handler to the address it was started for.
 */
#include "dns/resolver/domain_connector.hpp"

#include <memory>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "dns/resolver/resolver.hpp"
#include "foundation/zx/error.hpp"

namespace ks::dns {
namespace {

struct attempt_t : std::enable_shared_from_this<attempt_t> {
    attempt_t(boost::asio::io_context& io, std::string host, std::uint16_t port, std::chrono::milliseconds timeout,
              domain_connector_t::completion_t completion)
        : io(io),
          socket(io),
          timer(io),
          host(std::move(host)),
          port(port),
          timeout(timeout),
          completion(std::move(completion))
    {}

    // Each address gets the full timeout, so with the 30-second default three silent addresses can
    // take up to 90 seconds before the last error is reported.
    void next()
    {
        if (index >= addresses.size()) {
            finish(std::make_exception_ptr(cf_exception_t(last_error, "Cannot connect to " + host + " port " +
                                                                          std::to_string(port) + ": " +
                                                                          last_error.message())));
            return;
        }
        const boost::asio::ip::tcp::endpoint endpoint(addresses[index++], port);
        boost::system::error_code ec;
        // The previous socket may be closed or opened for the other IP version, so each address
        // starts with a new one.
        socket = boost::asio::ip::tcp::socket(io);
        socket.open(endpoint.protocol(), ec);
        if (ec) {
            last_error = ec;
            next();
            return;
        }
        const std::uint64_t round = ++rounds;
        timer.expires_after(timeout);
        // Closing the socket ends the pending connect, whose handler alone moves on to the next
        // address. The round check keeps a late expiry from closing a later address's socket.
        timer.async_wait([self = shared_from_this(), round](const boost::system::error_code& ec) {
            if (!ec && round == self->rounds) {
                self->timed_out = true;
                boost::system::error_code ignored;
                self->socket.close(ignored);
            }
        });
        socket.async_connect(endpoint, [self = shared_from_this(), round](const boost::system::error_code& ec) {
            if (round != self->rounds)
                return;
            self->timer.cancel();
            if (!ec) {
                boost::system::error_code ignored;
                self->socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
                self->finish(nullptr);
                return;
            }
            // A connect cut short by the timer ends as aborted, so the flag restores the real
            // cause. It is cleared to keep the next address's error from being taken for a
            // time-out.
            self->last_error = self->timed_out ? boost::system::error_code(boost::asio::error::timed_out) : ec;
            self->timed_out = false;
            self->next();
        });
    }

    void finish(std::exception_ptr error)
    {
        // Moving the completion out releases what it captured when this call ends, even if a
        // handler still holds the attempt.
        auto done = std::move(completion);
        completion = nullptr;
        try {
            done(error, std::move(socket));
        } catch (...) {
            // The caller's failure stays with the caller; the loop goes on.
        }
    }

    boost::asio::io_context& io;
    boost::asio::ip::tcp::socket socket;
    boost::asio::steady_timer timer;
    std::string host;
    std::uint16_t port;
    std::chrono::milliseconds timeout;
    domain_connector_t::completion_t completion;
    std::vector<boost::asio::ip::address> addresses;
    std::size_t index = 0;
    std::uint64_t rounds = 0;
    bool timed_out = false;
    boost::system::error_code last_error = boost::asio::error::host_not_found;
};

}  // namespace

void domain_connector_t::connect(const std::string& host, std::uint16_t port, completion_t completion)
{
    auto attempt = std::make_shared<attempt_t>(io_, host, port, timeout_, std::move(completion));
    resolver_.resolve_host(host, [attempt](const boost::system::error_code& ec,
                                           std::vector<boost::asio::ip::address> addresses) {
        // A name without addresses arrives as code 0 with an empty list, so an error is supplied
        // for it.
        if (ec || addresses.empty()) {
            const boost::system::error_code why =
                ec ? ec : boost::system::error_code(boost::asio::error::host_not_found);
            attempt->finish(
                std::make_exception_ptr(cf_exception_t(why, "Cannot resolve " + attempt->host + ": " + why.message())));
            return;
        }
        attempt->addresses = std::move(addresses);
        attempt->next();
    });
}

}  // namespace ks::dns
