#include "auth/spf/resolver_adapter.hpp"

#include "dns/codec/wire.hpp"
#include "dns/resolver/resolver.hpp"

namespace ks::spf {
namespace {

template <typename T>
auto forward(dns_resolver_t::callback_t<T> callback)
{
    return [callback = std::move(callback)](const boost::system::error_code& ec, std::vector<T> list) {
        callback(resolver_adapter_t::translate(ec), list);
    };
}

}  // namespace

boost::system::error_code resolver_adapter_t::translate(const boost::system::error_code& ec)
{
    if (!ec)
        return {};
    if (zx::dns::is_timed_out_error(ec))
        return make_timed_out_rcode();
    if (ec.category() == zx::dns::error_category())
        return make_rcode(ec.value());
    return make_rcode(rcode_servfail);
}

void resolver_adapter_t::resolve_a(const std::string& name, a_callback_t callback)
{
    resolver_.resolve_a(name, forward(std::move(callback)));
}

void resolver_adapter_t::resolve_aaaa(const std::string& name, aaaa_callback_t callback)
{
    resolver_.resolve_aaaa(name, forward(std::move(callback)));
}

void resolver_adapter_t::resolve_mx(const std::string& name, names_callback_t callback)
{
    resolver_.resolve_mx(name, forward(std::move(callback)));
}

void resolver_adapter_t::resolve_ptr(const std::string& name, names_callback_t callback)
{
    resolver_.resolve_ptr(name, forward(std::move(callback)));
}

void resolver_adapter_t::resolve_txt(const std::string& name, names_callback_t callback)
{
    resolver_.resolve_txt(name, forward(std::move(callback)));
}

}  // namespace ks::spf
