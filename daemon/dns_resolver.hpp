// The DNS resolver service: owns the daemon's one resolver front end and the
// host-name connector built on it, reloads the resolver file on every
// configuration, and answers the scripts' DNS look-ups.
#pragma once

#include <boost/asio/io_context.hpp>

#include "daemon/service.hpp"
#include "dns/resolver/domain_connector.hpp"
#include "dns/resolver/resolver.hpp"
#include "lua/dns_resolvers.hpp"
#include "lua/zx/dns_resolvers.hpp"

struct lua_State;

namespace zx {
class KestradConfig;
}

namespace ks::service {

class dns_resolver_t final : public ks::util::service_t,
                             public zx::lua::dnsxl::resolver_t,
                             public ks::lua::kestrad::dns_resolver_t {
public:
    dns_resolver_t(boost::asio::io_context& io, const zx::KestradConfig& config);
    ~dns_resolver_t() override;

    // Reads dns_resolver_conf_path; a failure keeps the settings in force and
    // throws "Cannot load DNS configuration: " with the first error's text.
    void apply() override;

    ks::dns::resolver_t& resolver() noexcept { return resolver_; }
    ks::dns::domain_connector_t& connector() noexcept { return connector_; }
    // Registers both script interfaces in the Lua state.
    void lend_to_scripts(lua_State* state);

    // zx::lua::dnsxl::resolver_t: NXDOMAIN is "not listed", not an error.
    void resolve(const std::string& name, zx::lua::dnsxl::resolver_t::callback_t callback) override;
    // ks::lua::kestrad::dns_resolver_t: passed through.
    void resolve_txt(const std::string& name, ks::lua::kestrad::dns_resolver_t::callback_t callback) override;
    void resolve_txt_ttl(const std::string& name, ks::lua::kestrad::dns_resolver_t::ttl_callback_t callback) override;

private:
    const zx::KestradConfig& config_;
    ks::dns::resolver_t resolver_;
    ks::dns::domain_connector_t connector_;
};

}  // namespace ks::service
