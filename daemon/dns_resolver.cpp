#include "daemon/dns_resolver.hpp"

#include <stdexcept>

#include <boost/system/system_error.hpp>

#include "auth/spf/resolver_adapter.hpp"
#include "foundation/zx/error.hpp"
#include "kestrad_config.pb.h"

namespace ks::service {

dns_resolver_t::dns_resolver_t(boost::asio::io_context& io, const zx::KestradConfig& config)
    : config_(config), resolver_(io), connector_(io, resolver_)
{}

dns_resolver_t::~dns_resolver_t() = default;

void dns_resolver_t::apply()
{
    try {
        // Read fully before anything changes, so a bad file keeps the old settings.
        const ks::dns::resolver_config_t loaded = ks::dns::load_config(config_.dns_resolver_conf_path());
        resolver_.set_config(loaded);
    } catch (const std::runtime_error& error) {
        // The code is dropped on purpose: an unreadable file is a bad
        // configuration, not a reason to restart.
        throw std::runtime_error(std::string("Cannot load DNS configuration (dns_resolver_conf_path): ") +
                                 error.what());
    }
}

void dns_resolver_t::lend_to_scripts(lua_State* state)
{
    zx::lua::dnsxl::set_resolver(state, *this);
    ks::lua::kestrad::set_dns_resolver(state, *this);
}

void dns_resolver_t::resolve(const std::string& name, zx::lua::dnsxl::resolver_t::callback_t callback)
{
    resolver_.resolve_a(name, [callback = std::move(callback)](const boost::system::error_code& ec,
                                                               std::vector<boost::asio::ip::address_v4> addresses) {
        if (ec == zx::dns::make_error_code(3))
            callback(nullptr, {});
        else if (ec)
            callback(cf_make_system_error(ec), {});
        else
            callback(nullptr, std::move(addresses));
    });
}

void dns_resolver_t::resolve_txt(const std::string& name, ks::lua::kestrad::dns_resolver_t::callback_t callback)
{
    // DKIM keys: the codes as response codes, so that NXDOMAIN (no key)
    // stays apart from a failed look-up.
    resolver_.resolve_txt(
        name, [callback = std::move(callback)](const boost::system::error_code& ec, std::vector<std::string> records) {
            callback(ks::spf::resolver_adapter_t::translate(ec), std::move(records));
        });
}

void dns_resolver_t::resolve_txt_ttl(const std::string& name, ks::lua::kestrad::dns_resolver_t::ttl_callback_t callback)
{
    resolver_.resolve_txt_ttl(name,
                              [callback = std::move(callback)](const boost::system::error_code& ec,
                                                               std::vector<std::string> records, std::uint32_t ttl) {
                                  callback(ks::spf::resolver_adapter_t::translate(ec), std::move(records), ttl);
                              });
}

}  // namespace ks::service
