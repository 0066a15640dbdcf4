#include "smtp/pipeline/task.hpp"

#include "mailq/entry.hpp"
#include "smtp/pipeline/apply.hpp"
#include "smtp/pipeline/check.hpp"
#include "smtp/pipeline/entry.hpp"
#include "smtp/pipeline/pipeline_limits.hpp"
#include "smtp/queue_entry.hpp"
#include "smtp/pipeline/receive.hpp"
#include "smtp/pipeline/reply.hpp"
#include "smtp/pipeline/save.hpp"
#include "smtp/server/server_session.hpp"

#include <boost/asio/post.hpp>
#include <boost/filesystem/path.hpp>

#include <chrono>
#include <stdexcept>
#include <utility>

namespace ks::smtp::proc {
namespace {

// Reads a fresh queued entry back into facts, envelope and message, in place
// of the receive and save steps, and hands the entry to the entry step.
class mailq_receive_t : public owned_job_t, public message_source_t {
public:
    mailq_receive_t(ks::util::job_t::delegate_t& owner, ks::mailq::entry_t entry,
                    std::weak_ptr<save_t::delegate_t> delegate)
        : owned_job_t(owner), entry_(std::move(entry)), delegate_(std::move(delegate))
    {}

    void run()
    {
        std::shared_ptr<const connect_t> connect;
        std::shared_ptr<const envelope_t> envelope;
        std::exception_ptr failure;
        try {
            const auto& record = entry_.record();
            connect = std::make_shared<const connect_t>(
                to_connect(record.has_smtp_connect() ? record.smtp_connect() : mq::SmtpConnect::default_instance()));
            envelope = std::make_shared<const envelope_t>(to_envelope(record));
            if (!entry_.message())
                throw std::runtime_error("Queued entry has no message");
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // A record that cannot be read back is deferred, never dropped.
            error_signal(failure);
        } else {
            connect_signal(std::move(connect));
            envelope_signal(std::move(envelope));
            message_signal(entry_.message());
        }
        if (auto delegate = delegate_.lock())
            delegate->set_entry(std::move(entry_));
        finish();
    }

private:
    ks::mailq::entry_t entry_;
    std::weak_ptr<save_t::delegate_t> delegate_;
};

// Hands an accepted queued entry straight to the send step.
class mailq_apply_t : public owned_job_t, public send_source_t {
public:
    mailq_apply_t(ks::util::job_t::delegate_t& owner, ks::mailq::entry_t entry, std::shared_ptr<const std::string> id,
                  std::weak_ptr<save_t::delegate_t> delegate)
        : owned_job_t(owner), entry_(std::move(entry)), id_(std::move(id)), delegate_(std::move(delegate))
    {}

    void run()
    {
        session_context_t context;
        std::exception_ptr failure;
        try {
            context.id = id_;
            context.envelope = std::make_shared<const envelope_t>(to_envelope(entry_.record()));
            context.message = entry_.message();
            if (!context.message)
                throw std::runtime_error("Queued entry has no message");
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            error_signal(failure);
            dropped_signal();
        } else {
            finished_signal(std::move(context));
        }
        if (auto delegate = delegate_.lock())
            delegate->set_entry(std::move(entry_));
        finish();
    }

    // Only when the entry could not be resumed; the entry step then defers it.
    error_signal_t error_signal;

private:
    ks::mailq::entry_t entry_;
    std::shared_ptr<const std::string> id_;
    std::weak_ptr<save_t::delegate_t> delegate_;
};

// The posted start of a check: a factory that throws is a driver that failed.
void start_check(const std::weak_ptr<check_t>& weak)
{
    auto check = weak.lock();
    if (!check || owned_job_t::ended(weak))
        return;
    try {
        check->start();
    } catch (...) {
        if (!owned_job_t::ended(weak))
            check->on_error(std::current_exception());
    }
}

}  // namespace

task_t::task_t(ks::util::job_t::delegate_t& owner, boost::asio::io_context& loop, driver_factory_t& factory,
               send_t::performer_t& performer, std::uint64_t retry_interval, std::optional<std::uint64_t> time_limit,
               verdict_t timeout_verdict, std::shared_ptr<const std::string> id, mq::Status fresh_status,
               mq::Status accepted_status)
    : owned_job_t(owner),
      loop_(loop),
      factory_(factory),
      performer_(performer),
      retry_interval_(retry_interval),
      time_limit_(time_limit),
      timeout_verdict_(std::move(timeout_verdict)),
      id_(std::move(id)),
      fresh_status_(fresh_status),
      accepted_status_(accepted_status),
      check_time_limit_(check_time_limit)
{}

task_t::~task_t() = default;

template <typename Step, typename... Args>
std::shared_ptr<Step> task_t::add_step(Args&&... args)
{
    auto& entry = steps_.add();
    std::shared_ptr<Step> step;
    try {
        step = std::make_shared<Step>(entry, std::forward<Args>(args)...);
    } catch (...) {
        // The storage is not watched yet: taking the empty entry out fires nothing that matters.
        entry.on_finished();
        throw;
    }
    entry.job = step;
    return step;
}

void task_t::connect_end()
{
    // The owner destroys the task inside finish, while the storage is still
    // emitting; the signal keeps its own state alive for that.
    steps_.empty.connect([this] { finish(); });
}

bool task_t::overdue(std::uint64_t received_ts, std::uint64_t time_limit, std::int64_t now_ns) noexcept
{
    if (now_ns < 0)
        return false;
    using wide_t = unsigned __int128;
    wide_t due = (static_cast<wide_t>(received_ts) * 1000 + time_limit) * 1000000;
    return due < static_cast<wide_t>(now_ns);
}

void task_t::start_new(ks::mailq::store_t& store, const boost::filesystem::path& directory,
                       std::shared_ptr<server::session_t> session, std::weak_ptr<server::data_responder_t> responder)
{
    if (started_)
        throw std::logic_error("Message task started twice");
    started_ = true;

    auto entry = add_step<entry_t>(loop_, id_, retry_interval_, accepted_status_);
    auto receive = add_step<receive_t>(loop_, directory, id_);
    auto save = add_step<save_t>(store, std::weak_ptr<save_t::delegate_t>(entry), id_, fresh_status_);
    auto reply = add_step<reply_t>(std::move(responder));
    auto check = add_step<check_t>(factory_, id_, std::weak_ptr<cache_factory_t>(entry), verdict_t(tempfail_t{}));
    check->limit_time(loop_, check_time_limit_);
    auto apply = add_step<apply_t>(id_);
    auto send = add_step<send_t>(performer_);

    // The order of connection is the order in which listeners hear a signal:
    // the entry step hears the verdict first, the reply step the save result
    // before the check step does.
    entry->listen_check(check->verdict_signal, check->error_signal);
    entry->listen_send(send->result_signal);
    save->listen(*receive);
    save->listen_check(check->verdict_signal);
    reply->listen_save(save->result_signal);
    check->listen(*receive);
    check->listen_save(save->result_signal);
    apply->listen(*receive);
    apply->listen_check(check->verdict_signal, check->error_signal);
    apply->listen_save(save->result_signal);
    send->listen(*apply);
    connect_end();

    // The driver exists before the first notification; the session gets the
    // receive step only after the caller has returned.
    boost::asio::post(loop_, [weak_check = std::weak_ptr<check_t>(check),
                              weak_receive = std::weak_ptr<receive_t>(receive), session = std::move(session)] {
        start_check(weak_check);
        if (!session)
            return;
        try {
            // A receive step that has already failed is handed over as gone,
            // so the session does not wait for it.
            session->set_data_handler(std::weak_ptr<server::session_t::data_handler_t>(weak_receive));
        } catch (...) {
            if (auto receive = weak_receive.lock(); receive && !owned_job_t::ended(weak_receive))
                receive->error(std::current_exception());
        }
    });
}

void task_t::start_fresh(ks::mailq::entry_t queued)
{
    if (started_)
        throw std::logic_error("Message task started twice");
    started_ = true;

    verdict_t fallback = tempfail_t{};
    if (time_limit_) {
        const auto& record = queued.record();
        auto now =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        if (overdue(record.has_received_ts() ? record.received_ts() : 0, *time_limit_, now))
            fallback = timeout_verdict_;
    }

    auto entry = add_step<entry_t>(loop_, id_, retry_interval_, accepted_status_);
    auto check = add_step<check_t>(factory_, id_, std::weak_ptr<cache_factory_t>(entry), std::move(fallback));
    check->limit_time(loop_, check_time_limit_);
    auto apply = add_step<apply_t>(id_);
    auto send = add_step<send_t>(performer_);
    auto reader = add_step<mailq_receive_t>(std::move(queued), std::weak_ptr<save_t::delegate_t>(entry));

    entry->listen_check(check->verdict_signal, check->error_signal);
    entry->listen_send(send->result_signal);
    check->listen(*reader);
    apply->listen(*reader);
    apply->listen_check(check->verdict_signal, check->error_signal);
    send->listen(*apply);
    connect_end();

    boost::asio::post(
        loop_, [weak_check = std::weak_ptr<check_t>(check), weak_reader = std::weak_ptr<mailq_receive_t>(reader)] {
            start_check(weak_check);
            if (auto reader = weak_reader.lock(); reader && !owned_job_t::ended(weak_reader))
                reader->run();
        });
}

void task_t::start_accepted(ks::mailq::entry_t queued)
{
    if (started_)
        throw std::logic_error("Message task started twice");
    started_ = true;

    auto entry = add_step<entry_t>(loop_, id_, retry_interval_, accepted_status_);
    auto send = add_step<send_t>(performer_);
    auto reader = add_step<mailq_apply_t>(std::move(queued), id_, std::weak_ptr<save_t::delegate_t>(entry));

    entry->listen_send(send->result_signal);
    entry->listen_error(reader->error_signal);
    send->listen(*reader);
    connect_end();

    boost::asio::post(loop_, [weak_reader = std::weak_ptr<mailq_apply_t>(reader)] {
        if (auto reader = weak_reader.lock(); reader && !owned_job_t::ended(weak_reader))
            reader->run();
    });
}

}  // namespace ks::smtp::proc
