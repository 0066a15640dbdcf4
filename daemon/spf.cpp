/*
 * Turns the configured SPF limits into checker settings on each apply and passes the checker's DNS
 * look-ups on to the resolver. The checker is constructed with this object as its source of DNS
 * answers, so its queries return through the resolve methods. Those hand the name and the moved
 * callback to resolver_ and keep nothing themselves.
 */
#include "daemon/spf.hpp"

#include "auth/spf/limits.hpp"
#include "kestrad_config.pb.h"

#include <utility>

namespace ks::service {

spf_t::spf_t(boost::asio::io_context& io, const zx::KestradConfig& config, ks::dns::resolver_t& resolver)
    : config_(config), resolver_(resolver), checker_(io, *this)
{}

spf_t::~spf_t() = default;

std::uint32_t spf_t::timeout_seconds(std::uint32_t milliseconds)
{
    if (milliseconds == 0)
        return ks::spf::default_check_timeout_s;
    // 1500 gives 1 + 1 = 2 and 2000 gives 2. Adding 999 before the division could wrap near the
    // 32-bit maximum.
    return milliseconds / 1000 + (milliseconds % 1000 != 0 ? 1 : 0);
}

void spf_t::apply()
{
    checker_.set_timeout(config_.has_spf_check_timeout() ? timeout_seconds(config_.spf_check_timeout())
                                                         : ks::spf::default_check_timeout_s);
    // Unlike the time limit, a configured 0 is passed on as it stands.
    checker_.set_void_limit(config_.has_spf_void_limit() ? config_.spf_void_limit() : ks::spf::default_void_limit);
}

void spf_t::resolve_a(const std::string& name, a_callback_t callback)
{
    resolver_.resolve_a(name, std::move(callback));
}

void spf_t::resolve_aaaa(const std::string& name, aaaa_callback_t callback)
{
    resolver_.resolve_aaaa(name, std::move(callback));
}

void spf_t::resolve_mx(const std::string& name, names_callback_t callback)
{
    resolver_.resolve_mx(name, std::move(callback));
}

void spf_t::resolve_ptr(const std::string& name, names_callback_t callback)
{
    resolver_.resolve_ptr(name, std::move(callback));
}

void spf_t::resolve_txt(const std::string& name, names_callback_t callback)
{
    resolver_.resolve_txt(name, std::move(callback));
}

}  // namespace ks::service
