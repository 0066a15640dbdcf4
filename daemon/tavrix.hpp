// The sandbox-analysis service: owns the connector, the API client and the
// analyzer, lets the connector resolve names through the daemon's own DNS
// resolver, and hands them the sandbox settings on every configuration.
#pragma once

#include "daemon/service.hpp"
#include "sandbox/analysis/analyzer.hpp"
#include "sandbox/tavrix/client.hpp"
#include "sandbox/tavrix/connector.hpp"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zx {
class KestradConfig;
}
namespace ks::dns {
class resolver_t;
}

namespace ks::service {

// The connector's name resolution over the daemon's resolver (A records).
std::unique_ptr<zx::tavrix::resolver_t> wrap_resolver(ks::dns::resolver_t& resolver);

class tavrix_t final : public ks::util::service_t {
public:
    tavrix_t(boost::asio::io_context& io, const zx::KestradConfig& config, ks::dns::resolver_t& resolver);
    ~tavrix_t() override;

    // Empty platform or file-format lists fail the pass whether or not the
    // sandbox is enabled; an unusable CA path propagates its failure.
    void apply() override;

    ks::tavrix::analyzer_t& analyzer() noexcept { return analyzer_; }
    const ks::tavrix::analyzer_t::settings_t& settings() const noexcept { return settings_; }
    zx::tavrix::client_t& client() noexcept { return client_; }
    zx::tavrix::tls_connector_t& connector() noexcept { return connector_; }

private:
    void apply_proxy(const std::string& text);

    const zx::KestradConfig& config_;
    std::optional<std::string> applied_ca_path_;
    std::vector<std::string> applied_platforms_;
    std::vector<std::string> applied_file_formats_;
    std::unique_ptr<zx::tavrix::resolver_t> resolver_;
    zx::tavrix::tls_connector_t connector_;
    zx::tavrix::client_t client_;
    ks::tavrix::analyzer_t::settings_t settings_;
    ks::tavrix::analyzer_t analyzer_;
};

}  // namespace ks::service
