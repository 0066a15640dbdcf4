#include "daemon/native.hpp"

#include "daemon/appstat_reporter.hpp"
#include "daemon/quorad/tie.hpp"

#include "kestrad_config.pb.h"

#include <boost/asio/io_context.hpp>

namespace ks::service {

// The engine counts through the inventory; this forwards to the reporter.
class native_t::stat_sink_t final : public ks::legacy::stat_counter_t::sink_t {
public:
    explicit stat_sink_t(appstat_reporter_t& reporter) : reporter_(reporter) {}
    void count_in(int front_end) override { reporter_.count_in(front_end); }
    void count_passed(int front_end) override { reporter_.count_passed(front_end); }
    void count_rejected(int front_end, int category) override { reporter_.count_rejected(front_end, category); }
    void count_repacked(int front_end, int category) override { reporter_.count_repacked(front_end, category); }
    void count_error(int front_end) override { reporter_.count_error(front_end); }

private:
    appstat_reporter_t& reporter_;
};

namespace {

ks::legacy::inventory_t& hooked(ks::legacy::inventory_t& inventory, boost::asio::io_context& io,
                                ks::quorad::tie_t& tie)
{
    inventory.io = &io;
    inventory.send_incident = [&tie](const zx::NetIncident& incident) { tie.send_incident(incident); };
    return inventory;
}

} // namespace

native_t::native_t(boost::asio::io_context& io, const zx::KestradConfig& config, ks::legacy::inventory_t& inventory,
                   ks::quorad::tie_t& tie, appstat_reporter_t& appstat)
    : config_(config), inventory_(hooked(inventory, io, tie)), stat_sink_(std::make_unique<stat_sink_t>(appstat)),
      engine_(inventory_),
      server_(io, [this] { return engine_.create_processor(ks::legacy::interface_native); })
{
    inventory_.stat_counter.sink = stat_sink_.get();
    server_.connected.connect([this] { client_connected(); });
    server_.disconnected.connect([this] { client_disconnected(); });
}

native_t::~native_t()
{
    server_.stop();
    inventory_.stat_counter.sink = nullptr;
    inventory_.send_incident = nullptr;
}

void native_t::apply()
{
    server_.set_path(config_.actual_socket());
}

} // namespace ks::service
