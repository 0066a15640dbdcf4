/*
 * Carries the sandbox settings from the configuration into the connector, the client and the
 * analyzer's settings. An apply first refuses empty lists, then refreshes the TLS context, the API
 * endpoint and the proxy, and last the settings and the client parameters. The connector's name
 * look-ups go through a small wrapper around the daemon's resolver. Copies of the CA path and the
 * lists as last applied tell a later pass what has changed.
 */
#include "daemon/tavrix.hpp"

#include "daemon/util/ssl_context.hpp"
#include "dns/resolver/resolver.hpp"
#include "foundation/url_value.hpp"
#include "foundation/zx/error.hpp"
#include "foundation/zx/log.hpp"
#include "kestrad_config.pb.h"

#include <boost/asio/ssl/context.hpp>

#include <algorithm>
#include <cctype>
#include <string_view>

#ifndef KS_VERSION
#define KS_VERSION "0.0.0"
#endif

namespace ks::service {

namespace {

class wrapped_resolver_t final : public zx::tavrix::resolver_t {
public:
    explicit wrapped_resolver_t(ks::dns::resolver_t& resolver) : resolver_(resolver) {}
    void resolve(const std::string& name, callback_t callback) override
    {
        // The callback moves into the completion handler, because the answer may arrive after this
        // call has returned.
        resolver_.resolve_a(name, [callback = std::move(callback)](const boost::system::error_code& ec,
                                                                   std::vector<boost::asio::ip::address_v4> addresses) {
            callback(ec, std::move(addresses));
        });
    }

private:
    // Not owned: the daemon's resolver must outlive the wrapper.
    ks::dns::resolver_t& resolver_;
};

void check_list(const zx::StringList& list, const char* option)
{
    // One empty item spoils the whole list: {"a", ""} is refused just as {} is.
    bool bad = list.item_size() == 0;
    for (const auto& item : list.item())
        bad = bad || item.empty();
    if (bad)
        throw cf_exception_t(cf_make_error_code(zx::EC_BAD_CONFIG), std::string(option) + " must not be empty");
}

// Rebuilds the set only when the list changed, so that an unchanged list keeps
// the analyzer's view stable.
void update_set(const zx::StringList& list, std::vector<std::string>& applied, ks::tavrix::name_set_t& set)
{
    // Compares in order with the list as last applied, not with the set, so reordered or repeated
    // items cause a rebuild even if the set ends up equal.
    if (std::equal(list.item().begin(), list.item().end(), applied.begin(), applied.end()))
        return;
    applied.assign(list.item().begin(), list.item().end());
    set.clear();
    set.insert(applied.begin(), applied.end());
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    // The size test comes first because this form of std::equal would read past the end of a
    // shorter b. The casts keep bytes above 127 from reaching tolower as negative values, which is
    // undefined.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

// A bad proxy URL never fails the configuration: the sandbox is then reached
// directly, and the line says so.
void tavrix_t::apply_proxy(const std::string& text)
{
    try {
        const ks::util::url_value_t url(text, {});
        if (!equal_ignoring_ascii_case(url.scheme, "http"))
            throw cf_exception_t(cf_make_error_code(zx::EC_BAD_CONFIG), "only HTTP protocol is supported");
        if (!url.port)
            throw cf_exception_t(cf_make_error_code(zx::EC_BAD_CONFIG), "port must be specified");
        auto proxy = std::make_shared<zx::tavrix::util::proxy_info_t>();
        proxy->host = url.host;
        proxy->port = *url.port;
        proxy->version = 11;
        // Reached only after every check has passed, so a rejected URL leaves the null proxy that
        // apply has just set.
        connector_.set_proxy_info(std::move(proxy));
    } catch (const std::exception& e) {
        if (zx::util::get_log_level() <= zx::util::log_level_t::error)
            zx::util::log(zx::util::log_level_t::error, std::string("Cannot apply Tavrix proxy config: ") +
                                                            cf_exception_text(e) + ". No proxy would be used");
    }
}

std::unique_ptr<zx::tavrix::resolver_t> wrap_resolver(ks::dns::resolver_t& resolver)
{
    return std::make_unique<wrapped_resolver_t>(resolver);
}

// Members are built in declaration order, which puts resolver_ before connector_, and client_ and
// settings_ before analyzer_, as each is passed to a later one. The connector gets only a raw
// pointer, so resolver_ must also be destroyed after it. Keep that order in the class.
tavrix_t::tavrix_t(boost::asio::io_context& io, const zx::KestradConfig& config, ks::dns::resolver_t& resolver)
    : config_(config),
      resolver_(wrap_resolver(resolver)),
      connector_(io, resolver_.get()),
      client_(io, connector_),
      analyzer_(io, client_, settings_)
{}

tavrix_t::~tavrix_t() = default;

void tavrix_t::apply()
{
    // Both lists are checked before anything is changed, so a refused list leaves the earlier
    // connector, settings and client parameters as they were.
    check_list(config_.tavrix_platforms(), "TavrixPlatforms");
    check_list(config_.tavrix_file_formats(), "TavrixFileFormats");

    // The optional starts out unset, so the first pass builds a context even when the path is
    // empty.
    if (!applied_ca_path_ || *applied_ca_path_ != config_.ca_path()) {
        connector_.set_ssl_context(ks::service::util::make_client_ssl_context(config_.ca_path()));
        // Recorded only after the context is in place: if building it throws, the next apply tries
        // again even with the same path.
        applied_ca_path_ = config_.ca_path();
    }

    const std::string& address = config_.tavrix_api_address();
    // An empty address removes the endpoint of an earlier pass.
    if (address.empty())
        connector_.set_connection_info(nullptr);
    else
        connector_.set_connection_info(
            std::make_shared<zx::tavrix::util::connection_info_t>(zx::tavrix::util::connection_info_t{address, 443}));

    // Cleared first, so that a removed or unusable URL does not leave the previous proxy active.
    connector_.set_proxy_info(nullptr);
    if (!config_.tavrix_proxy_url().empty())
        apply_proxy(config_.tavrix_proxy_url());

    settings_.use = config_.use_tavrix();
    update_set(config_.tavrix_platforms(), applied_platforms_, settings_.platforms);
    update_set(config_.tavrix_file_formats(), applied_file_formats_, settings_.file_formats);
    // The division truncates: 1999 becomes 1, and 999 becomes 0.
    settings_.sample_run_time = static_cast<std::int64_t>(config_.tavrix_sample_run_time()) / 1000;

    client_.set_params({address, std::string("Zarnex Kestrad ") + KS_VERSION, config_.tavrix_api_key()});
}

}  // namespace ks::service
