/*
 * Receives blind copies of mail over SMTP, has the sandbox analyse them and mails a report about a
 * dangerous one. A copy enters through on_accept() and its session's delegate, or from the mail
 * queues through feed_; both ways make_task() builds the task that carries it. decide() turns the
 * sandbox's results into a decision: drop the copy, or replace it with a report that worker_
 * builds off the event loop. perform() delivers through smtp_sender_. apply() supplies the
 * settings these steps use and opens the acceptor, and the first call also starts the queues.
 */
#include "daemon/bcc.hpp"

#include "daemon/connection_caps.hpp"
#include "daemon/smtp.hpp"
#include "daemon/smtp_sender.hpp"
#include "daemon/util/endpoints.hpp"
#include "foundation/legacy/random_digits.hpp"
#include "foundation/log_escape.hpp"
#include "foundation/memory/buffer.hpp"
#include "foundation/password.hpp"
#include "foundation/session_id.hpp"
#include "foundation/stream_socket.hpp"
#include "foundation/zx/error.hpp"
#include "foundation/zx/log.hpp"
#include "lua/gmime/gmime.hpp"
#include "lua/mail_event_sender.hpp"
#include "mailq/entry.hpp"
#include "mailq/store.hpp"
#include "rules/repacker/zip_builder.hpp"
#include "rules/templates/templates.hpp"
#include "smtp/pipeline/pipeline_log.hpp"
#include "smtp/pipeline/task.hpp"
#include "smtp/server/server_session.hpp"

#include "error.pb.h"
#include "kestrad_config.pb.h"
#include "mail_quarantine_entry.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary.h>
#include <gmime/gmime.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace ks::service {

namespace {

using zx::util::log_level_t;

// A message passes when its level is at or above the threshold. Callers ask first, so that no text
// is built for a line that won't be written.
bool logs(log_level_t level)
{
    return zx::util::get_log_level() <= level;
}

bool equal_ignoring_case(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    // The cast matters: std::toupper is undefined for negative values, which a plain char above
    // 0x7F may have.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// What the sandbox said of a copy, over every task of every result: any
// task found malicious or suspicious makes a report due, whatever the other
// platforms said; the tasks that gave no verdict make the copy partly or not
// analysed.
struct findings_t {
    bool malware = false;
    bool suspicious = false;
    std::size_t tasks = 0;
    std::vector<std::string> without_verdict;  // task ids

    bool report_due() const { return malware || suspicious; }
};

// A task that finished but left its verdict unset or empty counts as having given none.
bool gave_verdict(const zx::tavrix::task_t& task)
{
    return !task.is_failed() && task.verdict && !task.verdict->empty();
}

findings_t read_findings(const std::vector<ks::tavrix::result_t>& results)
{
    findings_t found;
    for (const auto& result : results)
        for (const auto& task : result.analysis.tasks) {
            ++found.tasks;
            if (!gave_verdict(task))
                found.without_verdict.push_back(task.id);
            // Even from a task that failed: a report too many, never one too few.
            found.malware = found.malware || task.is_malware();
            found.suspicious = found.suspicious || task.is_suspicious();
        }
    return found;
}

// "partly analysed" or "not analysed" with the tasks that gave no verdict;
// empty for a copy every task of which gave one.
std::string analysis_gap(const findings_t& found)
{
    // No tasks at all must be told apart here: the list of tasks without verdict is empty then
    // too, and the next test would take the copy for fully analysed.
    if (found.tasks == 0)
        return "Copy not analysed: the sandbox ran no task";
    if (found.without_verdict.empty())
        return {};
    // With tasks a, b and c of which b and c gave nothing, the text is "Copy partly analysed: no
    // verdict from tasks b, c"; if none of the three gave one, it begins "Copy not analysed".
    std::string text = found.without_verdict.size() == found.tasks ? "Copy not analysed" : "Copy partly analysed";
    text += ": no verdict from task";
    if (found.without_verdict.size() > 1)
        text += 's';
    const char* separator = " ";
    for (const auto& id : found.without_verdict) {
        // The ids come from the sandbox's answer, so they are escaped before they enter a log
        // line.
        text += separator + ks::util::log_escape(id);
        separator = ", ";
    }
    return text;
}

std::string six_decimals(double value)
{
    // snprintf ends the text at 63 characters, so a huge value is cut short and can't overrun the
    // array. A value of 0.5 gives "0.500000".
    char text[64];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

// Base64 turns the UTF-8 text into short ASCII lines, so neither long template lines nor non-ASCII
// characters depend on what the next hop accepts.
ks::gmime::ref_t<GMimeObject> make_text(const char* subtype, const std::string& text)
{
    auto part = ks::gmime::make_text_part(subtype);
    ks::gmime::set_content(part.get(), text);
    g_mime_object_set_content_type_parameter(part.get(), "charset", "utf-8");
    g_mime_part_set_content_encoding(ks::gmime::as_part(part.get()), GMIME_CONTENT_ENCODING_BASE64);
    return part;
}

constexpr const char* archive_name = "message.zip";
constexpr const char* archive_entry = "message.eml";
constexpr const char* language = "en";

}  // namespace

// Ties one SMTP session to its slot in the owner's list. The list iterator stays valid while other
// sessions are added and erased, so the session can remove itself without a search. The owner is a
// raw pointer and must outlive the delegate.
class bcc_t::session_delegate_t final : public ks::smtp::server::session_t::delegate_t {
public:
    session_delegate_t(bcc_t* owner, std::list<std::shared_ptr<ks::smtp::server::session_t>>::iterator position,
                       std::shared_ptr<const std::string> session_id, std::optional<boost::asio::ip::address> client)
        : owner_(owner), position_(position), session_id_(std::move(session_id)), client_(std::move(client))
    {}

    void on_data() override
    {
        // A copy straight from a session has no queue feed waiting for its end, hence the null
        // on_end. It is also given fresh_performer_, whereas tasks made for the feed use the bcc_t
        // itself.
        auto task = owner_->make_task(session_id_, nullptr, &owner_->fresh_performer_);
        // A copy of the shared pointer, not a reference into the list: if on_finished() erases the
        // slot during the call, the session still lives until on_data() returns.
        std::shared_ptr<ks::smtp::server::session_t> session = *position_;
        task->start_new(owner_->store_, owner_->spool_dir_, session, session);
    }

    // Erasing may destroy the session and this delegate: nothing after it.
    void on_finished() override
    {
        // Gives back the client's place while client_ still exists; the erase below may destroy
        // this delegate.
        release_client(owner_->sessions_per_client_, owner_->acceptor_, client_);
        owner_->sessions_.erase(position_);
    }

private:
    bcc_t* owner_;
    std::list<std::shared_ptr<ks::smtp::server::session_t>>::iterator position_;
    std::shared_ptr<const std::string> session_id_;
    std::optional<boost::asio::ip::address> client_;
};

bcc_t::bcc_t(boost::asio::io_context& io, const zx::KestradConfig& config, ks::mailq::store_t& store,
             ks::tavrix::analyzer_t& analyzer, smtp_sender_t& smtp_sender,
             ks::lua::kestrad::mail_event_sender_t& events)
    : io_(io),
      config_(config),
      analyzer_(analyzer),
      smtp_sender_(smtp_sender),
      store_(store),
      events_(events),
      acceptor_(io, this, {}),
      smtp_server_(ks::util::stream_endpoint_t(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), 0))),
      server_config_(std::make_shared<ks::smtp::server::config_t>()),
      worker_(io),
      feed_([this](auto id, auto on_end) { return make_task(std::move(id), std::move(on_end)); }, *this, mq::BCC_FRESH,
            mq::BCC_ACCEPTED)
{
    // Both queues get this object as their delegate. feed_ receives plain pointers to them, while
    // ownership stays in the two members.
    fresh_queue_ = store_.make_queue(mq::BCC_FRESH, *this);
    accepted_queue_ = store_.make_queue(mq::BCC_ACCEPTED, *this);
    feed_.set_queues(fresh_queue_.get(), accepted_queue_.get());
}

bcc_t::~bcc_t()
{
    // The order matters: alive_ goes first, so that a late delivery completion finds it expired
    // and leaves this object alone. Then feed_ drops its plain pointers, before the queues they
    // point to are destroyed.
    alive_.reset();
    feed_.set_queues(nullptr, nullptr);
    accepted_queue_.reset();
    fresh_queue_.reset();
}

void bcc_t::apply()
{
    // Without bcc_socket the set is empty: the checks below are skipped and the acceptor is given
    // no endpoint to listen on.
    auto endpoints =
        config_.has_bcc_socket() ? util::make_endpoints(config_.bcc_socket(), "bcc_socket") : util::endpoint_set_t{};

    if (!endpoints.empty()) {
        // The checks on these settings throw before the acceptor is touched, so a refused
        // configuration leaves the listening sockets as they were.
        report_recipient_ = config_.bcc_report_recipient_address();
        if (report_recipient_.empty())
            throw cf_exception_t(cf_make_error_code(zx::EC_BAD_CONFIG), "Bcc: ReportRecipientAddress isn't specified");
        // Only the sandbox decides a copy: without it every copy would wait
        // in the queue and be retried for ever.
        if (!config_.use_tavrix())
            throw cf_exception_t(cf_make_error_code(zx::EC_BAD_CONFIG),
                                 "Bcc: bcc_socket listens but use_tavrix is false (copies are analysed by the sandbox "
                                 "only); set use_tavrix: true or remove bcc_socket");
    }

    // Blind copies carry no client attributes worth trusting: no XFORWARD.
    apply_server_config(server_config_, config_, false);

    // Both are cleared first, so that at most one is set afterwards and a change of type or a
    // removed password leaves nothing behind. A plain password is used as it is; a secret key
    // gives each report a password of its own in decide().
    archive_password_.reset();
    archive_secret_key_.reset();
    if (config_.has_repack_password()) {
        const auto& password = config_.repack_password();
        if (password.type() == zx::Password::PLAIN)
            archive_password_ = password.password();
        else if (password.type() == zx::Password::HMAC)
            archive_secret_key_ = password.secret_key();
    }

    util::open_endpoints(acceptor_, endpoints, "bcc_socket");
    // A connection over the cap is refused, not left waiting; on_refuse() handles its socket.
    acceptor_.set_connection_cap(connection_cap(entrance_t::bcc), ks::util::stream_acceptor_t::over_cap_t::refuse, "Bcc");
    util::log_endpoints(log_level_t::notice, "Bcc: Listening at ", endpoints);

    spool_dir_ = config_.spool_dir();
    templates_dir_ = config_.templates_dir() + "/bcc";
    reporter_address_ = config_.bcc_reporter_address();

    const std::string& server = config_.bcc_smtp_server();
    if (!server.empty()) {
        // A leading slash marks the path of a local socket. Its length is tested first, so that
        // the error names the setting.
        if (server.front() == '/') {
            if (server.size() > util::max_local_path)
                throw boost::system::system_error(ENAMETOOLONG, boost::system::system_category(),
                                                  "Bcc: SmtpServer " + server);
            smtp_server_ = ks::util::stream_endpoint_t(boost::asio::local::stream_protocol::endpoint(server));
        } else {
            boost::system::error_code not_address;
            // The error code overload makes a failed parse an ordinary result: a literal IP
            // address becomes an endpoint on port 25, and other text is kept as a string, which
            // perform() passes on to the sender.
            const auto address = boost::asio::ip::make_address(server, not_address);
            if (!not_address)
                smtp_server_ = ks::util::stream_endpoint_t(boost::asio::ip::tcp::endpoint(address, 25));
            else
                smtp_server_ = server;
        }
    }

    // A missing field and type NONE come to the same: no password goes with the report's delivery.
    if (config_.has_bcc_reporter_password()) {
        const auto& password = config_.bcc_reporter_password();
        if (password.type() == zx::SmtpPassword::NONE)
            reporter_password_.reset();
        else if (password.type() == zx::SmtpPassword::PLAIN)
            reporter_password_ = password.password();
    } else {
        reporter_password_.reset();
    }

    // Entries are resumed once the whole first configuration is in force,
    // later from the event loop after every service has applied it.
    if (!queues_started_) {
        // Set once and never cleared, so later configurations don't start the queues a second
        // time.
        queues_started_ = true;
        start_queues_later(io_, alive_, *this, *fresh_queue_, mq::BCC_FRESH, *accepted_queue_, mq::BCC_ACCEPTED);
    }

    // Reached only when nothing above threw: the empty pointer reports the component as working
    // and clears an earlier error.
    state_signal(std::exception_ptr());
}

void bcc_t::on_accept(ks::util::stream_acceptor_t::socket_t&& socket,
                      const ks::util::stream_acceptor_t::endpoint_t& peer)
{
    auto id = std::make_shared<const std::string>(ks::util::make_session_id());
    if (logs(log_level_t::info))
        zx::util::log(log_level_t::info, "Bcc client " + *id + ": Accepted(" + util::endpoint_text(peer) + ")");
    // Null for a peer on a local socket. Such a peer has no address, so the limit per client is
    // not applied to it, and its delegate stores no address to release.
    const auto* tcp = boost::get<boost::asio::ip::tcp::endpoint>(&peer);
    if (tcp && !admit_client(sessions_per_client_, acceptor_, socket, "Bcc", *id, server_config_->hostname,
                             tcp->address()))
        return;
    auto stream = util::make_stream_socket(std::move(socket));
    const auto facts = connect_facts(tcp);

    // Session and delegate need each other: the delegate wants the session's place in the list,
    // and the session's constructor wants the delegate. An empty slot is added first to get the
    // iterator, and is filled once both are made.
    sessions_.emplace_front();
    auto position = sessions_.begin();
    auto delegate = std::make_unique<session_delegate_t>(
        this, position, id, tcp ? std::optional<boost::asio::ip::address>(tcp->address()) : std::nullopt);
    *position = std::make_shared<ks::smtp::server::session_t>(std::move(delegate), id, facts, std::move(stream),
                                                              server_config_);
}

void bcc_t::on_refuse(ks::util::stream_acceptor_t::socket_t&& socket, const ks::util::stream_acceptor_t::endpoint_t&)
{
    refuse_over_cap(std::move(socket), server_config_->hostname);
}

std::shared_ptr<ks::smtp::proc::task_t> bcc_t::make_task(std::shared_ptr<const std::string> id,
                                                         std::function<void()> on_end,
                                                         ks::smtp::proc::send_t::performer_t* performer)
{
    // A bcc_timeout of 0 means no time limit, not one that has already run out; the empty optional
    // tells the two apart.
    std::optional<std::uint64_t> time_limit;
    if (config_.bcc_timeout() != 0)
        time_limit = config_.bcc_timeout();
    // The job entry comes before the task because the task's constructor takes a reference to it;
    // the entry gets its pointer to the task afterwards. A null performer stands for this object,
    // whose perform() then does the sending.
    auto& entry = jobs_.add();
    entry.on_end = std::move(on_end);
    auto task = std::make_shared<ks::smtp::proc::task_t>(
        entry, io_, *this, performer ? *performer : static_cast<ks::smtp::proc::send_t::performer_t&>(*this),
        config_.smtp_retry_interval(), time_limit, ks::smtp::proc::discard_t{}, std::move(id), mq::BCC_FRESH,
        mq::BCC_ACCEPTED);
    entry.job = task;
    return task;
}

void bcc_t::on_entry(ks::mailq::entry_t entry)
{
    feed_.resume(std::move(entry));
}

void bcc_t::on_error(mq::Status status, std::exception_ptr error)
{
    log_queue_error(status, error);
}

std::unique_ptr<ks::smtp::proc::driver_t>
bcc_t::make_driver(ks::smtp::proc::driver_t::delegate_t& delegate, std::shared_ptr<const std::string> id,
                   std::weak_ptr<ks::smtp::proc::cache_factory_t> cache_factory)
{
    // This object is passed twice because it fills two of the driver's roles; both references and
    // the analyzer must stay valid as long as the driver uses them.
    return std::make_unique<ks::tavrix::bcc::driver_t>(delegate, analyzer_, *this, *this, std::move(cache_factory),
                                                       std::move(id));
}

bool bcc_t::is_enabled()
{
    return events_.mail_events_enabled();
}

void bcc_t::send_event(ca::MailEvent event)
{
    events_.send_mail_event(event);
}

bool bcc_t::is_own_report(std::shared_ptr<const ks::smtp::envelope_t> envelope)
{
    // Sender and at least one recipient must both match: mail from the reporter to somebody else
    // is not taken for a report. Without an envelope the answer is no.
    if (!envelope || !equal_ignoring_case(envelope->mail.sender, reporter_address_))
        return false;
    for (const auto& rcpt : envelope->recipients)
        if (equal_ignoring_case(rcpt.recipient, report_recipient_))
            return true;
    return false;
}

std::string bcc_t::expand_template(const void* dictionary, const std::string& file) const
{
    // The name is relative to the template root, for example "en/plain.tpl", so the caller must
    // have the BCC root in place. A failed expansion throws, and no report goes out with an empty
    // part.
    const std::string name = std::string(language) + "/" + file;
    std::string out;
    if (!ks::legacy::templates::cache()->ExpandWithData(
            name, ctemplate::STRIP_WHITESPACE, static_cast<const ctemplate::TemplateDictionaryInterface*>(dictionary),
            nullptr, &out))
        throw cf_exception_t(cf_make_error_code(zx::EC_BAD_CONFIG), "cannot load template file " + name);
    return out;
}

void bcc_t::decide(const ks::tavrix::bcc::driver_t::message_context_t& context,
                   const std::vector<ks::tavrix::result_t>& results,
                   std::shared_ptr<const ks::smtp::envelope_t> envelope,
                   std::shared_ptr<ks::memory::const_buffer_t> message, decided_t done)
{
    // The gap is logged whatever the outcome: a copy can be reported as malicious by one task
    // while another gave no verdict.
    const findings_t found = read_findings(results);
    const std::string gap = analysis_gap(found);
    // Used in the log lines and in the name of the report's spool file, so it needs a value even
    // without a session id.
    const std::string id = context ? *context : std::string("bcc");
    if (!gap.empty() && logs(log_level_t::warning))
        ks::smtp::proc::log_step(log_level_t::warning, "Check", id, gap);
    // The statistics event has two values: a copy with no dangerous verdict,
    // analysed or not, counts as accepted; the log line above tells them apart.
    if (!found.report_due())
        return done(decision_t{ks::smtp::proc::discard_t{}, ca::MailEvent::BCC_ACCEPT});

    // A derived password is recoverable by the recipient: the digits it comes
    // from are shown in the report, as the repacker shows its quarantine id.
    report_t report;
    report.password = archive_password_;
    std::string archive_id;
    // New digits for each report give each archive its own password, which the recipient can work
    // out from the secret key and the digits shown in the report.
    if (archive_secret_key_) {
        archive_id = ks::legacy::random_digits();
        report.password = cf_hmac_password(*archive_secret_key_, archive_id);
    }
    {
        // The BCC templates serve this report only: the notices of the rule
        // engine and the scripts render from the root that was in place. The
        // root is process-wide, so the texts are rendered here, on the loop.
        const ks::legacy::templates::scoped_root_t root(templates_dir_);

        ctemplate::TemplateDictionary dict("bcc dictionary");
        auto* info = dict.AddSectionDictionary("S_MESSAGE_INFO");
        // The envelope may be null: the section is still shown, but without sender and recipients.
        if (envelope) {
            info->SetValue("FROM", envelope->mail.sender);
            // Each added dictionary repeats S_RECIPIENTS once, so two recipients give two rows.
            for (const auto& rcpt : envelope->recipients)
                info->AddSectionDictionary("S_RECIPIENTS")->SetValue("RCPT", rcpt.recipient);
        }
        // Exactly one of the two archive sections is shown. The digits appear only with a derived
        // password; for a fixed one archive_id is empty and the report gives no hint.
        auto* notice = dict.AddSectionDictionary("S_PASSWORD_NOTICE");
        if (report.password) {
            notice->ShowSection("S_PASSWORD_PROTECTED_ARCHIVE");
            if (!archive_id.empty())
                notice->SetValueAndShowSection("QUARANTINE_ID", archive_id, "S_QUARANTINE_ID");
        } else {
            notice->ShowSection("S_PLAIN_ARCHIVE");
        }
        // All results and tasks are listed, not just those that made the report due, so the reader
        // sees where platforms disagree.
        for (const auto& result : results) {
            auto* analysis = dict.AddSectionDictionary("S_ANALYSIS");
            analysis->SetValue("ATTACHMENT_FILENAME", result.name);
            analysis->SetValue("ANALYSIS_ID", result.analysis.id);
            analysis->SetValue("SAMPLE_ID", result.analysis.sample_id);
            analysis->SetValue("FORMAT_NAME", result.analysis.format_name.value_or("unknown"));
            for (const auto& t : result.analysis.tasks) {
                auto* row = analysis->AddSectionDictionary("S_TASK");
                row->SetValue("TASK_ID", t.id);
                row->SetValue("STATUS", t.status);
                // The optional fields are set only when present; ctemplate expands a variable that
                // was not set to nothing.
                if (t.maliciousness)
                    row->SetValue("MALICIOUSNESS", six_decimals(*t.maliciousness));
                if (t.platform_code)
                    row->SetValue("PLATFORM_CODE", *t.platform_code);
                if (t.verdict)
                    row->SetValue("VERDICT", *t.verdict);
            }
        }
        report.plain = expand_template(&dict, "plain.tpl");
        report.html = expand_template(&dict, "html.tpl");
        ctemplate::TemplateDictionary subject_dict("bcc subject dictionary");
        subject_dict.ShowSection("S_SUBJECT");
        report.subject = expand_template(&subject_dict, "subject.tpl");
    }
    report.from = reporter_address_;
    report.to = report_recipient_;
    // From here on the report owns the copy, and message must not be used again. A null copy is
    // allowed; build_report() then zips an empty file.
    report.copy = std::move(message);
    report.file_pattern = spool_dir_ / (id + "-%%%%.eml");

    // Done on the loop before the job is posted, so GMime is ready when build_report() makes its
    // first part on the worker.
    ks::gmime::initialize();
    // Malicious takes precedence: a copy with both findings is logged as malicious.
    auto log_line =
        "Report to " + report_recipient_ + " for a copy found " + (found.malware ? "malicious" : "suspicious");
    auto sender = std::make_shared<const ks::smtp::mail_t>(ks::smtp::mail_t{reporter_address_, {}});
    auto recipients = std::make_shared<const std::vector<ks::smtp::rcpt_t>>(
        std::vector<ks::smtp::rcpt_t>{ks::smtp::rcpt_t{report_recipient_, {}}});
    // Zipping, encrypting and encoding the copy cost about a second per
    // 15 MB: they run on the worker while the loop serves every entrance.
    worker_.post(
        [report = std::move(report)] { return build_report(report); },
        [done = std::move(done), id, log_line = std::move(log_line), sender = std::move(sender),
         recipients = std::move(recipients)](ks::util::result_t<std::shared_ptr<ks::memory::const_buffer_t>> built) {
            // A failed build goes to the task as an error, without a decision, so the copy is
            // neither dropped nor counted as handled here.
            if (!built.has_value())
                return done(built.error());
            if (logs(log_level_t::info))
                ks::smtp::proc::log_step(log_level_t::info, "Check", id, log_line);
            // Sender, recipients and body are all replaced: the report goes to the report
            // recipient, and the copy travels only inside its archive.
            ks::smtp::proc::accept_t accept;
            accept.sender = sender;
            accept.recipients = recipients;
            accept.message = std::move(built.value());
            // The event describes the copy, not the mail: a dangerous copy counts as BCC_DISCARD
            // although its report is sent on with accept_t, and a dropped harmless one counts as
            // BCC_ACCEPT.
            done(decision_t{std::move(accept), ca::MailEvent::BCC_DISCARD});
        });
}

// Runs on the worker, so it works from the report alone and reads no member that apply() could be
// changing on the loop. The result is a multipart/mixed of two parts: the summary as plain text
// and HTML alternatives, then the zipped copy.
std::shared_ptr<ks::memory::const_buffer_t> bcc_t::build_report(const report_t& report)
{
    auto plain_part = make_text("plain", report.plain);
    auto html_part = make_text("html", report.html);
    auto alternative = ks::gmime::make_multipart_alternative();
    g_mime_object_set_header(alternative.get(), "Content-Description", "Zarnex summary", nullptr);
    // Plain text goes in first: in multipart/alternative the last part a reader can show is the
    // preferred one, here the HTML.
    g_mime_multipart_add(ks::gmime::as_multipart(alternative.get()), plain_part.get());
    g_mime_multipart_add(ks::gmime::as_multipart(alternative.get()), html_part.get());

    zip_builder_t zip;
    zip.set_name(archive_name);
    // Set before the file is added; without a password the archive is left open, as the plain
    // archive notice in the text says.
    if (report.password)
        zip.set_password(*report.password);
    zip.add_file(archive_entry, report.copy ? report.copy->data() : "", report.copy ? report.copy->size() : 0);
    const std::string archive = zip.save();
    auto attachment = ks::gmime::make_part("application", "zip");
    GMimePart* part = ks::gmime::as_part(attachment.get());
    g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
    g_mime_object_set_disposition(attachment.get(), "attachment");
    g_mime_object_set_content_disposition_parameter(attachment.get(), "filename", archive_name);
    g_mime_part_set_content_description(part, "Zarnex attachment");
    ks::gmime::set_content(attachment.get(), archive);

    auto mixed = ks::gmime::make_multipart_mixed();
    g_mime_multipart_add(ks::gmime::as_multipart(mixed.get()), alternative.get());
    g_mime_multipart_add(ks::gmime::as_multipart(mixed.get()), attachment.get());

    auto mail = ks::gmime::make_message();
    g_mime_object_set_header(mail.get(), "From", report.from.c_str(), nullptr);
    g_mime_object_set_header(mail.get(), "To", report.to.c_str(), nullptr);
    g_mime_message_set_subject(ks::gmime::as_message(mail.get()), report.subject.c_str(), nullptr);
    g_mime_message_set_mime_part(ks::gmime::as_message(mail.get()), mixed.get());
    // The SMTP client sends the body byte for byte: a strict next hop refuses
    // bare LF, and one that reads by CR LF sees a single, endless line.
    const std::string text = ks::gmime::write_to_string(mail.get(), ks::gmime::newline_t::crlf);

    ks::memory::buffer_t buffer;
    // The switch to the spool file comes before the text is appended, and the file pattern was
    // fixed in decide(), so no setting is read here.
    buffer.move_to_temp_file(report.file_pattern);
    buffer.append(text);
    return std::make_shared<ks::memory::const_buffer_t>(std::move(buffer));
}

void bcc_t::perform(ks::smtp::session_context_t context, std::function<void(std::exception_ptr)> done)
{
    // Taken before the context is moved into send(); the completion needs it for its log line.
    auto id = context.id;
    ++deliveries_;
    // Makes the completion for one target. The target's text is copied into it, so a configuration
    // applied during the delivery doesn't change what is logged.
    auto logged = [this, alive = std::weak_ptr<bool>(alive_), id, done = std::move(done)](std::string where) {
        return [this, alive, id, where = std::move(where), done](std::exception_ptr error) {
            // The sender may finish after this object is gone. The counter is then left alone, but
            // done is called either way, so the task learns the outcome.
            if (!alive.expired())
                --deliveries_;
            if (!error && id && zx::util::get_log_level() <= zx::util::log_level_t::info)
                ks::smtp::proc::log_step(zx::util::log_level_t::info, "Entry", *id, "Report sent to " + where);
            done(error);
        };
    };
    // The variant holds either a host name as text or a ready endpoint, as apply() left it; each
    // has its own send() overload.
    if (const auto* host = boost::get<std::string>(&smtp_server_))
        smtp_sender_.send(*host, std::move(context), reporter_password_, logged(*host));
    else {
        const auto& endpoint = boost::get<ks::util::stream_endpoint_t>(smtp_server_);
        smtp_sender_.send(endpoint, std::move(context), reporter_password_, logged(ks::util::to_string(endpoint)));
    }
}

}  // namespace ks::service
