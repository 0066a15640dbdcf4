// Host name to addresses over both families: the A and AAAA look-ups run at
// once, each address is probed for the source the system would use, and the
// list is ordered by the destination-address rules of RFC 6724.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "dns/client/query_manager.hpp"

namespace zx::dns::client {

using address_list_callback_t =
    std::function<void(const boost::system::error_code&, std::vector<boost::asio::ip::address>)>;

// Runs the A and AAAA queries for one name and reports once, after both have answered. The
// counters are never reset, so an object serves a single start.
class simultaneous_resolver_t : public std::enable_shared_from_this<simultaneous_resolver_t> {
public:
    static std::shared_ptr<simultaneous_resolver_t> create(std::shared_ptr<query_manager_t> manager,
                                                           std::shared_ptr<ns_set_t> set, std::string name);
    void start(address_list_callback_t callback);

private:
    simultaneous_resolver_t() = default;
    void on_answer(const std::shared_ptr<query_t>& query, const boost::system::error_code& ec);

    std::shared_ptr<query_manager_t> manager_;
    std::shared_ptr<ns_set_t> set_;
    std::string name_;
    address_list_callback_t callback_;
    // Together with successes_ this reaches 2 when both queries are done.
    std::uint32_t failures_ = 0;
    std::uint32_t successes_ = 0;
    // In order of arrival, so either family may come first.
    std::vector<boost::asio::ip::address> addresses_;
};

// Finds the local address the system would use towards each destination, by connecting one UDP
// socket per destination. Good for one probe call: results_ is moved away at the end and
// completed_ is not reset.
class ip_prober_t : public std::enable_shared_from_this<ip_prober_t> {
public:
    struct probe_result_t {
        // Empty when the socket could not be opened or connected, or its local address could not
        // be read.
        std::optional<boost::asio::ip::address> source;
        boost::asio::ip::address destination;
    };
    using callback_t = std::function<void(std::vector<probe_result_t>)>;

    static std::shared_ptr<ip_prober_t> create(boost::asio::any_io_executor executor,
                                               std::vector<boost::asio::ip::address> destinations);
    void probe(callback_t callback);

private:
    ip_prober_t(boost::asio::any_io_executor executor, std::vector<boost::asio::ip::address> destinations);
    void on_connect(std::size_t index, const boost::system::error_code& ec);

    boost::asio::any_io_executor executor_;
    std::vector<boost::asio::ip::address> destinations_;
    // Same indexes as destinations_; created closed and opened by probe.
    std::vector<boost::asio::ip::udp::socket> sockets_;
    std::uint32_t completed_ = 0;
    // Fixed in the constructor; the results go out when completed_ equals it.
    std::uint32_t count_ = 0;
    std::vector<probe_result_t> results_;
    callback_t callback_;
};

// Chains the two classes above: look up, probe, sort, deliver. Every outcome goes through finish,
// which gives up the callback as it calls it.
class dual_stack_resolver_t : public std::enable_shared_from_this<dual_stack_resolver_t> {
public:
    static std::shared_ptr<dual_stack_resolver_t> create(boost::asio::any_io_executor executor,
                                                         std::shared_ptr<simultaneous_resolver_t> resolver);
    void start(address_list_callback_t callback);
    void on_resolve(const boost::system::error_code& ec, std::vector<boost::asio::ip::address> addresses);
    void finish(const boost::system::error_code& ec, std::vector<boost::asio::ip::address> addresses);

    // The RFC 6724 ordering of probe results; stable.
    static void sort(std::vector<ip_prober_t::probe_result_t>& results);

private:
    dual_stack_resolver_t() = default;

    boost::asio::any_io_executor executor_;
    // Held here because its own query handlers do not keep it alive.
    std::shared_ptr<simultaneous_resolver_t> resolver_;
    address_list_callback_t callback_;
    std::shared_ptr<ip_prober_t> prober_;
};

}  // namespace zx::dns::client
