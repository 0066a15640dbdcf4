#include "auth/spf/resolver_adapter.hpp"

#include "auth/spf/helpers.hpp"
#include "dns/codec/wire.hpp"
#include "dns/resolver/resolver.hpp"

namespace ks::spf {
namespace {

// A name that cannot be asked as written (an empty or overlong label, as a
// label holding a dot reads once decoded) names nothing that can be found:
// no such domain, rather than a failure that a retry would only repeat.
template <typename T>
auto forward(const std::string& name, dns_resolver_t::callback_t<T> callback)
{
    return [callback = std::move(callback), unaskable = !is_queryable_name(name)](const boost::system::error_code& ec,
                                                                                  std::vector<T> list) {
        callback(ec && unaskable ? make_rcode(rcode_nxdomain) : resolver_adapter_t::translate(ec), list);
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
    resolver_.resolve_a(name, forward(name, std::move(callback)));
}

void resolver_adapter_t::resolve_aaaa(const std::string& name, aaaa_callback_t callback)
{
    resolver_.resolve_aaaa(name, forward(name, std::move(callback)));
}

void resolver_adapter_t::resolve_mx(const std::string& name, names_callback_t callback)
{
    resolver_.resolve_mx(name, forward(name, std::move(callback)));
}

void resolver_adapter_t::resolve_ptr(const std::string& name, names_callback_t callback)
{
    resolver_.resolve_ptr(name, forward(name, std::move(callback)));
}

void resolver_adapter_t::resolve_txt(const std::string& name, names_callback_t callback)
{
    resolver_.resolve_txt(name, forward(name, std::move(callback)));
}

}  // namespace ks::spf
