// The daemon's one DNS entry: turns a name and a type into a query to the
// configured name servers and the answer into plain values per type.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include "dns/codec/message.hpp"
#include "dns/codec/rrdata.hpp"
#include "dns/resolver/resolver_config.hpp"

namespace zx::dns::client {
class query_manager_t;
class ns_set_t;
}  // namespace zx::dns::client

namespace ks::dns {

class resolver_t {
public:
    template <typename E>
    using callback_t = std::function<void(const boost::system::error_code&, std::vector<E>)>;
    using rrdata_list_t = std::vector<std::shared_ptr<zx::dns::rrdata_t>>;

    explicit resolver_t(boost::asio::io_context& io);
    ~resolver_t();

    void set_config(const resolver_config_t& config);
    const std::optional<resolver_config_t>& config() const noexcept { return config_; }
    const std::shared_ptr<zx::dns::client::query_manager_t>& query_manager() const noexcept { return manager_; }
    // For tests: the port name servers are asked on (53 in the daemon).
    void set_port(unsigned short port) noexcept { port_ = port; }

    // Every completion runs from the event loop with a code of the DNS error
    // category: 0, the server's response code, or 2 for every other failure.
    // NODATA is 0 with an empty list.
    void resolve(const std::string& name, zx::dns::rtype_t type,
                 callback_t<std::shared_ptr<zx::dns::rrdata_t>> callback);
    void resolve_a(const std::string& name, callback_t<boost::asio::ip::address_v4> callback);
    void resolve_aaaa(const std::string& name, callback_t<boost::asio::ip::address_v6> callback);
    // Exchanges in ascending preference (unsigned), equal ones in answer order.
    void resolve_mx(const std::string& name, callback_t<std::string> callback);
    void resolve_ptr(const std::string& name, callback_t<std::string> callback);
    // One string per record, its character-strings joined.
    void resolve_txt(const std::string& name, callback_t<std::string> callback);
    // The same with the seconds the answer may be kept: the least TTL of its
    // records, a CNAME's included; 0 for a failure or an empty answer.
    using ttl_callback_t =
        std::function<void(const boost::system::error_code&, std::vector<std::string>, std::uint32_t)>;
    void resolve_txt_ttl(const std::string& name, ttl_callback_t callback);
    // Every address of the host, reachable ones first.
    void resolve_host(std::string name, callback_t<boost::asio::ip::address> callback);

private:
    using records_callback_t = std::function<void(const boost::system::error_code&, std::vector<zx::dns::rrecord_t>)>;
    void resolve_records(const std::string& name, zx::dns::rtype_t type, records_callback_t callback);
    std::shared_ptr<zx::dns::client::ns_set_t> make_set() const;

    boost::asio::io_context& io_;
    std::optional<resolver_config_t> config_;
    std::shared_ptr<zx::dns::client::query_manager_t> manager_;
    unsigned short port_ = 53;
};

}  // namespace ks::dns
