// The BCC entrance: takes blind copies of mail over SMTP, saves each in the
// mail queue, has it analysed by the sandbox and, for a copy found malicious
// or suspicious, mails a report with the copy zipped inside to the
// configured recipient through the SMTP sender.
#pragma once

#include "daemon/appinfo_reporter.hpp"
#include "daemon/queue_feed.hpp"
#include "daemon/service.hpp"
#include "foundation/async_worker.hpp"
#include "foundation/job_storage.hpp"
#include "foundation/stream_acceptor.hpp"
#include "foundation/stream_endpoint.hpp"
#include "mailq/queue.hpp"
#include "policy/bcc/driver.hpp"
#include "smtp/pipeline/driver.hpp"
#include "smtp/pipeline/send.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>
#include <boost/variant.hpp>

#include <cstddef>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}
namespace zx {
class KestradConfig;
}
namespace ks::mailq {
class store_t;
}
namespace ks::smtp::server {
class session_t;
struct config_t;
}  // namespace ks::smtp::server
namespace ks::smtp::proc {
class task_t;
}
namespace ks::lua::kestrad {
class mail_event_sender_t;
}

namespace ks::service {

class smtp_sender_t;

class bcc_t final : public ks::util::service_t,
                    public ks::smtp::proc::send_t::performer_t,
                    public ks::tavrix::bcc::driver_t::mail_event_sender_t,
                    public ks::tavrix::bcc::driver_t::judge_t,
                    public ks::smtp::proc::driver_factory_t,
                    public ks::mailq::queue_t::delegate_t,
                    public ks::util::stream_acceptor_t::delegate_t {
public:
    // Where reports go: an endpoint, or a host name resolved at each send.
    using smtp_server_t = boost::variant<ks::util::stream_endpoint_t, std::string>;

    // The queues of BCC_FRESH and BCC_ACCEPTED are made here and started
    // after the first apply, once the analyzer, the sender and the report
    // settings have their configuration.
    bcc_t(boost::asio::io_context& io, const zx::KestradConfig& config, ks::mailq::store_t& store,
          ks::tavrix::analyzer_t& analyzer, smtp_sender_t& smtp_sender, ks::lua::kestrad::mail_event_sender_t& events);
    bcc_t(const bcc_t&) = delete;
    bcc_t& operator=(const bcc_t&) = delete;
    ~bcc_t() override;

    void apply() override;

    // send_t::performer_t: hands the report to the configured SMTP server.
    void perform(ks::smtp::session_context_t context, std::function<void(std::exception_ptr)> done) override;
    // mail_event_sender_t
    bool is_enabled() override;
    void send_event(ca::MailEvent event) override;
    // judge_t
    bool is_own_report(std::shared_ptr<const ks::smtp::envelope_t> envelope) override;
    // A report is rendered on the loop and built (zip, encryption, Base64,
    // the file in spool_dir) on the service's worker thread.
    void decide(const ks::tavrix::bcc::driver_t::message_context_t& context,
                const std::vector<ks::tavrix::result_t>& results, std::shared_ptr<const ks::smtp::envelope_t> envelope,
                std::shared_ptr<ks::memory::const_buffer_t> message, decided_t done) override;
    // driver_factory_t
    std::unique_ptr<ks::smtp::proc::driver_t>
    make_driver(ks::smtp::proc::driver_t::delegate_t& delegate, std::shared_ptr<const std::string> id,
                std::weak_ptr<ks::smtp::proc::cache_factory_t> cache_factory) override;
    // queue_t::delegate_t
    void on_entry(ks::mailq::entry_t entry) override;
    void on_error(mq::Status status, std::exception_ptr error) override;
    // stream_acceptor_t::delegate_t
    void on_accept(ks::util::stream_acceptor_t::socket_t&& socket,
                   const ks::util::stream_acceptor_t::endpoint_t& peer) override;
    void on_refuse(ks::util::stream_acceptor_t::socket_t&& socket,
                   const ks::util::stream_acceptor_t::endpoint_t& peer) override;

    // Fired at the end of every apply; empty when the entrance is in order.
    state_signal_t state_signal;

    std::size_t session_count() const noexcept { return sessions_.size(); }
    std::size_t task_count() const noexcept { return jobs_.size(); }
    std::size_t deliveries() const noexcept { return deliveries_; }
    const smtp_server_t& smtp_server() const noexcept { return smtp_server_; }
    const std::string& report_recipient() const noexcept { return report_recipient_; }
    const std::string& reporter_address() const noexcept { return reporter_address_; }

private:
    class session_delegate_t;
    // What the worker needs to build one report mail: nothing of the service.
    struct report_t {
        std::string from, to, subject, plain, html;
        boost::optional<std::string> password;
        std::shared_ptr<ks::memory::const_buffer_t> copy;
        boost::filesystem::path file_pattern;
    };
    static std::shared_ptr<ks::memory::const_buffer_t> build_report(const report_t& report);

    // performer: null for the entrance itself (entries from the queues).
    std::shared_ptr<ks::smtp::proc::task_t> make_task(std::shared_ptr<const std::string> id,
                                                      std::function<void()> on_end = nullptr,
                                                      ks::smtp::proc::send_t::performer_t* performer = nullptr);
    std::string expand_template(const void* dictionary, const std::string& file) const;

    boost::asio::io_context& io_;
    const zx::KestradConfig& config_;
    ks::tavrix::analyzer_t& analyzer_;
    smtp_sender_t& smtp_sender_;
    ks::mailq::store_t& store_;
    ks::lua::kestrad::mail_event_sender_t& events_;
    // The archive password is set as text, or derived for every report from
    // this key and six random digits that the report shows.
    boost::optional<std::string> archive_password_;
    boost::optional<std::string> archive_secret_key_;
    boost::optional<std::string> reporter_password_;
    boost::filesystem::path spool_dir_;
    std::string templates_dir_;
    ks::util::stream_acceptor_t acceptor_;
    std::string reporter_address_;
    std::string report_recipient_;
    smtp_server_t smtp_server_;
    std::shared_ptr<ks::smtp::server::config_t> server_config_;
    std::list<std::shared_ptr<ks::smtp::server::session_t>> sessions_;
    // Open sessions per TCP client address, for max_sessions_per_client.
    std::map<boost::asio::ip::address, std::size_t> sessions_per_client_;
    ks::util::job_storage_t jobs_;
    std::unique_ptr<ks::mailq::queue_t> fresh_queue_;
    std::unique_ptr<ks::mailq::queue_t> accepted_queue_;
    // Builds the report mails; its tasks hold nothing of the service.
    ks::util::async_worker_t worker_;
    queue_feed_t feed_;
    bool queues_started_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // for the posted start of the queues
    // Reports handed to the sender and not yet ended.
    std::size_t deliveries_ = 0;
    fresh_performer_t fresh_performer_{*this, deliveries_};
};

}  // namespace ks::service
