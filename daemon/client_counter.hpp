// Keeps the `clients` figure of the statistics: the connections open now on
// the filter servers (milter, spamd, both rspamd protocols) and the native
// check server. SMTP and BCC connections are not counted.
#pragma once

#include "daemon/service.hpp"

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include <cstdint>
#include <vector>

namespace ks::service {

class appstat_reporter_t;

class client_counter_t : public ks::util::service_t {
public:
    using signal_t = boost::signals2::signal<void()>;

    explicit client_counter_t(appstat_reporter_t& reporter);
    // Disconnects from every watched server: the counter dies before them.
    ~client_counter_t() override;

    // Counts the clients of one server through its connected and
    // disconnected signals. The inventory calls it for each filter server;
    // the rule-engine inventory for its native check server.
    void watch(signal_t& connected, signal_t& disconnected);

    // Variant for servers that offer the two signals under these names.
    template <typename Server>
    void watch(Server& server)
    {
        watch(server.client_connected, server.client_disconnected);
    }

    void on_client_connected();
    void on_client_disconnected();

    std::int32_t count() const { return count_; }

private:
    std::int32_t count_ = 0;
    appstat_reporter_t* reporter_;
    std::vector<boost::signals2::scoped_connection> connections_;
};

}  // namespace ks::service
