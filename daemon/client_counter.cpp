/*
 * Turns the connect and disconnect signals of servers into a running count and passes each change
 * on to the reporter.
 */
#include "daemon/client_counter.hpp"

#include "daemon/appstat_reporter.hpp"

namespace ks::service {

client_counter_t::client_counter_t(appstat_reporter_t& reporter) : reporter_(&reporter) {}

client_counter_t::~client_counter_t()
{
    // The slots capture this, so they are disconnected before the members they use go away.
    connections_.clear();
}

void client_counter_t::watch(signal_t& connected, signal_t& disconnected)
{
    connections_.emplace_back(connected.connect([this] { on_client_connected(); }));
    connections_.emplace_back(disconnected.connect([this] { on_client_disconnected(); }));
}

void client_counter_t::on_client_connected()
{
    ++count_;
    reporter_->client_connected();
}

void client_counter_t::on_client_disconnected()
{
    --count_;
    reporter_->client_disconnected();
}

}  // namespace ks::service
