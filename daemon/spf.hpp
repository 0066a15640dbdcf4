// The SPF service: owns the daemon's SPF checker, gives it its time limit and
// void-look-up limit on every configuration, and is the checker's way to the
// daemon's resolver.
#pragma once

#include "auth/spf/checker.hpp"
#include "auth/spf/dns_resolver.hpp"
#include "auth/spf/resolver_adapter.hpp"
#include "daemon/service.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdint>

namespace zx {
class KestradConfig;
}
namespace ks::dns {
class resolver_t;
}

namespace ks::service {

class spf_t final : public ks::util::service_t, public ks::spf::dns_resolver_t {
public:
    spf_t(boost::asio::io_context& io, const zx::KestradConfig& config, ks::dns::resolver_t& resolver);
    ~spf_t() override;

    // An absent setting (or a time limit of 0) gives the checker's default
    // rather than a limit that fails or forbids every check.
    void apply() override;

    ks::spf::checker_t& checker() noexcept { return checker_; }

    // The configured time limit in milliseconds as the checker's whole
    // seconds, rounded up so that a short limit never becomes none.
    static std::uint32_t timeout_seconds(std::uint32_t milliseconds);

    // Forwarded to the daemon's resolver; its codes become response codes.
    void resolve_a(const std::string& name, a_callback_t callback) override;
    void resolve_aaaa(const std::string& name, aaaa_callback_t callback) override;
    void resolve_mx(const std::string& name, names_callback_t callback) override;
    void resolve_ptr(const std::string& name, names_callback_t callback) override;
    void resolve_txt(const std::string& name, names_callback_t callback) override;

private:
    const zx::KestradConfig& config_;
    ks::spf::resolver_adapter_t resolver_;
    ks::spf::checker_t checker_;
};

}  // namespace ks::service
