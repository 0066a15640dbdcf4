// The SPF (and DKIM key) look-ups over the daemon's DNS front end: each
// look-up goes to the front end's operation of the same name; its codes of
// the DNS category become response codes of the SPF interface, and any other
// failure becomes Server Failure.
#pragma once

#include "auth/spf/dns_resolver.hpp"

namespace ks::dns {
class resolver_t;
}

namespace ks::spf {

class resolver_adapter_t final : public dns_resolver_t {
public:
    explicit resolver_adapter_t(dns::resolver_t& resolver) : resolver_(resolver) {}

    void resolve_a(const std::string& name, a_callback_t callback) override;
    void resolve_aaaa(const std::string& name, aaaa_callback_t callback) override;
    void resolve_mx(const std::string& name, names_callback_t callback) override;
    void resolve_ptr(const std::string& name, names_callback_t callback) override;
    void resolve_txt(const std::string& name, names_callback_t callback) override;

    static boost::system::error_code translate(const boost::system::error_code& ec);

private:
    dns::resolver_t& resolver_;
};

}  // namespace ks::spf
