#include "daemon/milter.hpp"

#include "daemon/appstat_reporter.hpp"
#include "daemon/endpoints.hpp"
#include "clients/cantod/cantod.hpp"
#include "daemon/tie.hpp"
#include "filters/milter/ipc.hpp"
#include "foundation/callback_wrapper.hpp"
#include "foundation/error.hpp"
#include "foundation/log.hpp"

#include "kestrad_config.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/filesystem/operations.hpp>

namespace ks::service {

using zx::util::log_level_t;

void milter_stat_collector_t::on_request() { reporter_->count_in(fe_milter); }
void milter_stat_collector_t::on_passed() { reporter_->count_passed(fe_milter); }
void milter_stat_collector_t::on_rejected(const std::string& reason)
{
    reporter_->count_rejected(fe_milter, block_category(reason));
}
void milter_stat_collector_t::on_repacked(const std::string& reason)
{
    reporter_->count_repacked(fe_milter, block_category(reason));
}
void milter_stat_collector_t::on_error() { reporter_->count_error(fe_milter); }

namespace {

bool logs(log_level_t level) { return zx::util::get_log_level() <= level; }

// Stands in for the milter_hook policy driver until that driver is part of
// the daemon. A message then ends as a failed hook run does: counted as an
// error and answered TEMPFAIL at its first stage, from the event loop.
class unavailable_driver_t final : public ks::milter::client_t::driver_t, public ks::util::callback_wrapper_t {
public:
    unavailable_driver_t(boost::asio::io_context& io, milter_stat_collector_t& stats, std::string id)
        : io_(io), stats_(stats), id_(std::move(id))
    {
        stats_.on_request();
    }

    void on_macros(char, const ks::milter::macro_map_t&) override {}
    void on_connect(ks::milter::connect_info_t) override {}
    void on_helo(std::string) override {}
    void on_mail_from(ks::milter::mail_from_t, stage_callback_t callback) override { fail(std::move(callback)); }
    void on_recipients(std::vector<ks::milter::recipient_t>, stage_callback_t callback) override
    {
        fail(std::move(callback));
    }
    void on_headers(std::vector<ks::milter::header_t>, stage_callback_t callback) override
    {
        fail(std::move(callback));
    }
    void on_body_chunk(const char*, std::size_t, stage_callback_t callback) override { fail(std::move(callback)); }
    void on_end_of_body(const char*, std::size_t, final_callback_t callback) override
    {
        boost::asio::post(io_, wrap([this, callback = std::move(callback)]() mutable {
                              report();
                              auto local = std::move(callback);
                              local(nullptr, {}, ks::milter::tempfail_t{});
                          }));
    }

private:
    void fail(stage_callback_t callback)
    {
        boost::asio::post(io_, wrap([this, callback = std::move(callback)]() mutable {
                              report();
                              auto local = std::move(callback);
                              local(nullptr, ks::milter::tempfail_t{});  // destroys this
                          }));
    }
    void report()
    {
        if (logs(log_level_t::error))
            zx::util::log(log_level_t::error, "Milter client " + id_ + ": Milter policy driver is not available");
        stats_.on_error();
    }

    boost::asio::io_context& io_;
    milter_stat_collector_t& stats_;
    std::string id_;
};

} // namespace

milter_t::milter_t(boost::asio::io_context& io, const zx::KestradConfig& config, lua_State* lua_state,
                   ks::quorad::tie_t& tie, appstat_reporter_t& appstat, ks::cantod::cantod_t& cantod)
    : io_(io), config_(config), spool_dir_(config.spool_dir()), lua_state_(lua_state), tie_(tie), cantod_(cantod),
      acceptor_(io, this, {}), stat_collector_(std::make_unique<milter_stat_collector_t>(appstat))
{
    pool_.connected.connect([this] { client_connected(); });
    pool_.disconnected.connect([this] { client_disconnected(); });
}

milter_t::~milter_t() = default;

void milter_t::apply()
{
    const auto endpoints = util::make_endpoints(config_.milter_socket());
    ks::milter::ipc_t::debug_ipc = config_.milter_debug_ipc();
    ks::milter::ipc_t::trace_content = config_.milter_trace_content();
    acceptor_.set_endpoints(endpoints);
    util::log_endpoints(log_level_t::notice, "Milter: Listening at ", endpoints);
    boost::filesystem::path spool(config_.spool_dir());
    if (spool != spool_dir_)
        spool_dir_ = spool;
    state_signal(std::exception_ptr());
}

void milter_t::on_accept(ks::util::stream_acceptor_t::socket_t&& socket,
                         const ks::util::stream_acceptor_t::endpoint_t& peer)
{
    const std::string id = boost::filesystem::unique_path("%%%%-%%%%-%%%%").string();
    if (logs(log_level_t::info))
        zx::util::log(log_level_t::info, "Milter client " + id + ": Accepted (" + util::endpoint_text(peer) + ")");
    pool_.emplace(util::make_stream_socket(std::move(socket)), static_cast<driver_factory_t&>(*this), id);
}

void milter_t::on_error(std::exception_ptr error)
{
    throw cf_exception_t(cf_error_code_of_ptr(error), "Milter client acceptor: " + cf_exception_ptr_text(error));
}

std::unique_ptr<ks::milter::client_t::driver_t> milter_t::make_driver(const std::string& id)
{
    return std::make_unique<unavailable_driver_t>(io_, *stat_collector_, id);
}

void milter_t::send_incident(const zx::NetIncident& incident) { tie_.send_incident(incident); }

bool milter_t::is_enabled() const { return cantod_.is_enabled(); }

void milter_t::send_event(const ca::MailEvent& event) { cantod_.send_event(event); }

} // namespace ks::service
