// Fixtures for the message pipeline: an in-process mail queue service over a
// real descriptor-passing link (scriptable: fail the Nth request, hold PUT
// answers), a scripted policy-driver factory, a performer that records what it
// was asked to send, and a log capture.
#pragma once

#include "foundation/job_storage.hpp"
#include "tests/foundation/io_test_support.hpp"
#include "foundation/memory/const_buffer.hpp"
#include "foundation/local_ipc_link.hpp"
#include "foundation/zx/log.hpp"
#include "mailq/mailq.hpp"
#include "mailq/store.hpp"
#include "smtp/pipeline/driver.hpp"
#include "smtp/pipeline/send.hpp"

#include "mail_quarantine_kestrad_ipc.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace ks::smtp::test {

using namespace std::chrono_literals;

using ks::test::run_until;

// Runs whatever is ready now (posted handlers, answered reads), briefly.
inline void settle(boost::asio::io_context& loop, std::chrono::milliseconds for_ = 30ms)
{
    // The deadline is checked between passes of the loop, so one slow handler can overrun it, and
    // the call lasts the whole of for_ even when nothing is ready.
    auto end = std::chrono::steady_clock::now() + for_;
    while (std::chrono::steady_clock::now() < end) {
        // An io_context that runs out of work stops, and later run calls return at once until
        // restart(). Without this line, handlers posted after the first idle pass would not run.
        loop.restart();
        loop.run_for(1ms);
    }
}

inline std::string what(const std::exception_ptr& e)
{
    return zx::util::exception_text(e);
}

// Collects every log line; restores the previous function and level.
class log_capture_t {
public:
    // The installed function holds this, so the capture must stay where it was built. lines is
    // declared ahead of previous_ and so already exists when the function goes in, and level_ is
    // read before the body overwrites the level.
    log_capture_t()
        : previous_(zx::util::exchange_log_function([this](zx::util::log_level_t level, const std::string& text) {
              lines.push_back({level, text});
          })),
          level_(zx::util::get_log_level())
    {
        zx::util::set_log_level(0);
    }
    ~log_capture_t()
    {
        // This happens in the destructor's body, while lines still exists, so no log call can
        // reach a destroyed vector through the captured this.
        zx::util::exchange_log_function(previous_);
        zx::util::set_log_level(level_);
    }

    struct line_t {
        zx::util::log_level_t level;
        std::string text;
    };
    // The texts that start with prefix, in order.
    std::vector<std::string> starting(const std::string& prefix) const
    {
        // A text shorter than the prefix does not match: with prefix "abc" and text "ab",
        // compare() sees "ab" against "abc" and gives a non-zero result. An empty prefix matches
        // every line.
        std::vector<std::string> out;
        for (const auto& l : lines)
            if (l.text.compare(0, prefix.size(), prefix) == 0)
                out.push_back(l.text);
        return out;
    }
    bool has(const std::string& text) const
    {
        // The whole text has to be equal; use starting() when the end of a line varies.
        for (const auto& l : lines)
            if (l.text == text)
                return true;
        return false;
    }
    std::string all() const
    {
        // One line for each record, the level as a number in front, meant for failure messages
        // such as EXPECT_EQ(...) << log.all().
        std::string out;
        for (const auto& l : lines)
            out += std::to_string(static_cast<int>(l.level)) + " " + l.text + "\n";
        return out;
    }

    std::vector<line_t> lines;

private:
    zx::util::log_function_t previous_;
    int level_;
};

// The far end of the mail queue link, in the same event loop: keeps entries
// and their bytes, answers PUT, UPDATE and REMOVE, and fails on request.
class queue_service_t : public ks::mailq::mailq_t::link_provider_t, public ks::util::local_ipc_link_t::delegate_t {
public:
    using in_t = mq::Kestrad2MailQuarantineMessage;
    using out_t = mq::MailQuarantine2KestradMessage;

    // What the service knows of one PUT. A removed entry stays in the map with its flag set, so a
    // test can still look at its bytes and its number of updates.
    struct stored_t {
        mq::Status status;
        mq::Entry entry;
        std::string bytes;
        bool removed = false;
        int updates = 0;
    };

    // mailq receives *this while link_ and held_ are not yet constructed, so it must not ask for a
    // link from its own constructor. store is built on mailq and therefore has to be declared
    // after it.
    explicit queue_service_t(boost::asio::io_context& loop) : loop_(loop), mailq(loop, *this), store(loop, mailq) {}
    ~queue_service_t() { link_.reset(); }

    // Builds a connected pair of sockets, keeps the server end in link_ and hands the client end
    // to the callback. A second call, after a dropped link, replaces link_ and raises links, while
    // entries and the counters carry over.
    void get_mailq_link(
        std::function<void(std::unique_ptr<ks::mailq::mailq_t::socket_t>, std::exception_ptr)> callback) override
    {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
            callback(nullptr, std::make_exception_ptr(std::runtime_error("socketpair")));
            return;
        }
        // From assign() on, the socket objects own the two descriptors and close them.
        auto client = std::make_unique<ks::mailq::mailq_t::socket_t>(loop_);
        client->assign(boost::asio::local::stream_protocol(), sv[0]);
        ks::mailq::mailq_t::socket_t server(loop_);
        server.assign(boost::asio::local::stream_protocol(), sv[1]);
        link_ = std::make_unique<ks::util::local_ipc_link_t>(std::move(server), this);
        ++links;
        // The callback runs inside this call, so it comes last: by then the server end is in place
        // for whatever the client does first.
        callback(std::move(client), nullptr);
    }

    // Entries neither removed nor the target of a failed request.
    std::vector<std::uint64_t> live() const
    {
        // Ids come out in ascending order, the order of the map. A held PUT is not among them,
        // because its entry is inserted when its answer is released.
        std::vector<std::uint64_t> out;
        for (const auto& [id, s] : entries)
            if (!s.removed)
                out.push_back(id);
        return out;
    }
    const stored_t& only()
    {
        // Throws for no live entry as well as for two or more. The reference stays good while
        // later entries are added, since std::map does not move its nodes, and the service itself
        // never erases one.
        auto ids = live();
        if (ids.size() != 1)
            throw std::runtime_error("want one live entry, have " + std::to_string(ids.size()));
        return entries.at(ids.front());
    }

    // PUT answers kept back until release_puts().
    void release_puts()
    {
        // The flag goes first, so PUTs arriving from now on are answered directly. The list is
        // moved to a local before the calls, which then run in order of arrival, each storing its
        // entry and sending its answer.
        hold_puts = false;
        auto held = std::move(held_);
        held_.clear();
        for (auto& h : held)
            h();
    }

    std::map<std::uint64_t, stored_t> entries;
    // Counts each request that parses, by tag, including subscriptions and those answered with a
    // failure.
    std::map<in_t::Tag, int> served;
    int requests = 0;           // PUT, UPDATE and REMOVE, counted from 1
    int fail_at = 0;            // the request with this number is answered with ALARM
    bool drop_at_fail = false;  // ... or the link is dropped instead
    // While set, a PUT is read and given its id, but neither stored in entries nor answered.
    bool hold_puts = false;
    int links = 0;

    boost::asio::io_context& loop_;
    ks::mailq::mailq_t mailq;
    ks::mailq::store_t store;

    void on_sent() override {}
    void on_error(std::exception_ptr) override { drop(); }

    void drop()
    {
        // Not from inside the link's own call stack.
        boost::asio::post(loop_, [this] { link_.reset(); });
    }

    // Without a link the message is silently discarded, as when a held PUT is released after a
    // drop: the entry is stored, but the client gets no answer.
    void send(const out_t& m, std::shared_ptr<const zx::util::scoped_fd_t> fd = nullptr)
    {
        if (!link_)
            return;
        // The link takes ownership of a plain character array, so the serialized string is copied
        // into one. The size travels separately because the bytes may contain zeros and have no
        // terminator.
        std::string body = m.SerializeAsString();
        auto payload = std::make_unique<char[]>(body.size());
        std::memcpy(payload.get(), body.data(), body.size());
        link_->send(std::move(payload), body.size(), std::move(fd));
    }

    // Reads by position, so it does not matter where the sender left the file offset that both
    // processes' descriptors share. If 10 bytes are announced and the file has 6, the second pread
    // returns 0 and the function throws. A size of 0 reads nothing.
    static std::string read_fd(int fd, std::uint64_t size)
    {
        std::string bytes(size, '\0');
        std::size_t got = 0;
        while (got < size) {
            ssize_t n = ::pread(fd, bytes.data() + got, size - got, static_cast<off_t>(got));
            if (n <= 0)
                throw std::runtime_error("short message file");
            got += static_cast<std::size_t>(n);
        }
        return bytes;
    }

    void on_message(const char* data, std::size_t size, boost::optional<zx::util::scoped_fd_t>& fd) override
    {
        // An exception becomes a test failure here instead of unwinding through the link that made
        // the call. The request then stays unanswered.
        try {
            serve(data, size, fd);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "queue service: " << e.what();
        }
    }

private:
    void serve(const char* data, std::size_t size, boost::optional<zx::util::scoped_fd_t>& fd)
    {
        in_t m;
        if (!m.ParseFromArray(data, static_cast<int>(size))) {
            ADD_FAILURE() << "request does not parse";
            return;
        }
        // Counting comes before the subscription check, so subscriptions show up in served
        // although they get no answer.
        ++served[m.tag()];
        if (m.tag() == in_t::SUBSCRIBE_TO_QUEUE_CHANGES)
            return;
        out_t answer;
        // The answer carries the serial of its request, which ties the two together even when a
        // held PUT is answered after later requests.
        answer.set_serial(m.serial());
        // Requests that only read the queue are left out of the count, so polling does not shift
        // the number a test puts in fail_at.
        const bool counted = m.tag() == in_t::PUT_ENTRY_REQUEST || m.tag() == in_t::UPDATE_ENTRY_REQUEST ||
                             m.tag() == in_t::REMOVE_ENTRY_REQUEST;
        // With fail_at = 2, a PUT followed by an UPDATE fails at the UPDATE, and the third request
        // is served again. The default 0 never matches, since requests is already 1 at the first
        // comparison. A failed request leaves entries untouched.
        if (counted && ++requests == fail_at) {
            if (drop_at_fail) {
                drop();
                return;
            }
            answer.set_tag(out_t::ALARM);
            answer.mutable_error()->set_code(zx::EC_IO_ERROR);
            answer.mutable_error()->set_what("Disk full");
            send(answer);
            return;
        }
        switch (m.tag()) {
        case in_t::PUT_ENTRY_REQUEST: {
            stored_t s{m.status(), m.entry(), {}};
            // The bytes are read now even if the PUT is to be held, because fd belongs to the
            // caller and commit does not keep it. A PUT without a descriptor is stored with empty
            // bytes.
            s.bytes = fd && fd->get() >= 0 ? read_fd(fd->get(), m.entry().message_size()) : std::string();
            // The id is fixed on arrival, so held PUTs keep their order. A PUT failed by fail_at
            // never gets here and uses up no id.
            std::uint64_t id = next_id_++;
            answer.set_tag(out_t::PUT_ENTRY_RESPONSE);
            answer.set_entry_id(id);
            // Storing and answering are one step, so a held entry becomes visible no earlier than
            // its answer is sent. The closure moves s out when called and must therefore run once.
            auto commit = [this, id, s = std::move(s), answer]() mutable {
                entries.emplace(id, std::move(s));
                send(answer);
            };
            if (hold_puts)
                held_.push_back(std::move(commit));
            else
                commit();
            return;
        }
        case in_t::UPDATE_ENTRY_REQUEST: {
            // A removed entry is refused just like an unknown id, although it is still in the map.
            auto it = entries.find(m.entry_id());
            if (it == entries.end() || it->second.removed) {
                answer.set_tag(out_t::ALARM);
                answer.mutable_error()->set_code(zx::EC_IO_ERROR);
                answer.mutable_error()->set_what("No such entry");
                send(answer);
                return;
            }
            auto& s = it->second;
            // An update is partial: fields that are absent keep their stored value. The count
            // rises even for an update that changes nothing.
            const auto& u = m.entry_update();
            ++s.updates;
            if (u.has_status())
                s.status = u.status();
            if (u.has_attempts())
                s.entry.set_attempts(u.attempts());
            if (u.has_next_access_ts())
                s.entry.set_next_access_ts(u.next_access_ts());
            // The sender is replaced as a whole. The recipients are too, but a repeated field
            // cannot tell absent from empty, so an empty list means no change and an update cannot
            // clear them.
            if (u.has_smtp_sender())
                *s.entry.mutable_smtp_sender() = u.smtp_sender();
            if (u.smtp_recipient_size() > 0)
                *s.entry.mutable_smtp_recipient() = u.smtp_recipient();
            // New content arrives as a descriptor; without one the stored bytes stay, whatever
            // message_size says.
            if (fd && fd->get() >= 0)
                s.bytes = read_fd(fd->get(), u.message_size());
            answer.set_tag(out_t::UPDATE_ENTRY_RESPONSE);
            send(answer);
            return;
        }
        case in_t::REMOVE_ENTRY_REQUEST: {
            // Removing an unknown or already removed entry is answered as a success, so a repeated
            // REMOVE does no harm.
            auto it = entries.find(m.entry_id());
            if (it != entries.end())
                it->second.removed = true;
            answer.set_tag(out_t::REMOVE_ENTRY_RESPONSE);
            send(answer);
            return;
        }
        case in_t::GET_ENTRY_IDS_REQUEST: {
            // Every live entry of the status, due now, on every page: a test
            // fetches an entry again at once instead of waiting for its time.
            answer.set_tag(out_t::GET_ENTRY_IDS_RESPONSE);
            for (const auto& [id, s] : entries)
                if (!s.removed && s.status == m.status()) {
                    auto* key = answer.add_queue_key_list();
                    key->set_entry_id(id);
                    key->set_next_access_ts(0);
                }
            send(answer);
            return;
        }
        case in_t::GET_ENTRY_REQUEST: {
            auto it = entries.find(m.entry_id());
            if (it == entries.end() || it->second.removed) {
                answer.set_tag(out_t::ALARM);
                answer.mutable_error()->set_code(zx::EC_RECORD_NOT_FOUND);
                answer.mutable_error()->set_what("No such entry");
                send(answer);
                return;
            }
            answer.set_tag(out_t::GET_ENTRY_RESPONSE);
            *answer.mutable_entry() = it->second.entry;
            answer.mutable_entry()->clear_next_access_ts();
            // The size is taken from the bytes held now. An UPDATE can replace the bytes without
            // touching the size recorded in the entry, and the receiver needs a size that fits the
            // descriptor.
            answer.mutable_entry()->set_message_size(it->second.bytes.size());
            // Each answer gets a new memory file, so a reader cannot alter the stored bytes.
            // Writing leaves the offset at the end, and a passed descriptor shares that offset, so
            // the receiver has to read by position or map the file.
            int fd = ::memfd_create("entry", MFD_CLOEXEC);
            if (fd < 0 || ::write(fd, it->second.bytes.data(), it->second.bytes.size()) !=
                              static_cast<ssize_t>(it->second.bytes.size()))
                throw std::runtime_error("memfd");
            send(answer, std::make_shared<const zx::util::scoped_fd_t>(fd));
            return;
        }
        default:
            // Other tags still get an answer, so a client waiting for one hears a failure instead
            // of hanging.
            answer.set_tag(out_t::ALARM);
            answer.mutable_error()->set_code(zx::EC_IO_ERROR);
            answer.mutable_error()->set_what("not served here");
            send(answer);
            return;
        }
    }

    // Null until the first get_mailq_link() and again after a drop; send() checks for that.
    std::unique_ptr<ks::util::local_ipc_link_t> link_;
    std::uint64_t next_id_ = 1;
    // The commit steps of held PUTs, in order of arrival.
    std::vector<std::function<void()>> held_;
};

// What a scripted driver answers, and when.
struct script_t {
    // The on_ values answer inside the named callback, the after_ values from a handler posted
    // during it. With manual the test calls answer() itself, through the factory's live list.
    // factory_throws fails in make_driver(), so no driver exists, and throws_on_mail raises from
    // on_mail().
    enum class when_t {
        on_connect,
        on_envelope,
        after_envelope,
        on_mail,
        after_mail,
        manual,
        factory_throws,
        throws_on_mail
    };
    when_t when = when_t::after_mail;
    // A verdict, or the driver's failure.
    std::variant<proc::verdict_t, std::string> answer = proc::verdict_t(proc::accept_t{});
};

class scripted_driver_t;

class driver_factory_t : public proc::driver_factory_t {
public:
    explicit driver_factory_t(boost::asio::io_context& loop) : loop_(loop) {}

    std::unique_ptr<proc::driver_t> make_driver(proc::driver_t::delegate_t& delegate,
                                                std::shared_ptr<const std::string> id,
                                                std::weak_ptr<proc::cache_factory_t> cache_factory) override;

    // What one driver was given and what became of it. The factory and the driver share it, so a
    // test can still read it after the driver is destroyed.
    struct fed_t {
        std::shared_ptr<const connect_t> connect;
        std::shared_ptr<const envelope_t> envelope;
        std::shared_ptr<ks::memory::const_buffer_t> message;
        bool destroyed = false;
        bool answered = false;
    };

    // A new test case: forget the drivers made so far.
    void reset(script_t s = {})
    {
        // A driver still alive is unaffected: it has its own copy of the script and its own share
        // of its record, and its destructor finds nothing to erase from live, which is harmless.
        script = s;
        made = 0;
        fed.clear();
        live.clear();
    }

    script_t script;
    // Counts calls of make_driver(), including those that throw, so it can exceed the size of fed.
    int made = 0;
    std::vector<std::shared_ptr<fed_t>> fed;
    // Bare pointers to the drivers that exist now; each driver adds itself when built and takes
    // itself out when destroyed.
    std::vector<scripted_driver_t*> live;
    boost::asio::io_context& loop_;
};

class scripted_driver_t : public proc::driver_t {
public:
    // The script is copied here, so changing the factory's script affects drivers made afterwards
    // and not this one. The factory must outlive the driver, which uses it again in its
    // destructor.
    scripted_driver_t(driver_factory_t& factory, proc::driver_t::delegate_t& delegate,
                      std::shared_ptr<driver_factory_t::fed_t> fed)
        : factory_(factory), delegate_(delegate), fed_(std::move(fed)), script_(factory.script)
    {
        factory_.live.push_back(this);
    }
    ~scripted_driver_t() override
    {
        fed_->destroyed = true;
        *alive_ = false;
        std::erase(factory_.live, this);
    }

    void on_connect(std::shared_ptr<const connect_t> c) override
    {
        // What arrived is recorded before the script is looked at, because answer() may destroy
        // the driver.
        fed_->connect = std::move(c);
        if (script_.when == script_t::when_t::on_connect)
            answer();
    }
    void on_envelope(std::shared_ptr<const envelope_t> e) override
    {
        fed_->envelope = std::move(e);
        if (script_.when == script_t::when_t::on_envelope)
            answer();
        else if (script_.when == script_t::when_t::after_envelope)
            answer_later();
    }
    void on_mail(std::shared_ptr<ks::memory::const_buffer_t> m) override
    {
        // Recorded first, so the message can be seen in fed even when the script throws.
        fed_->message = std::move(m);
        if (script_.when == script_t::when_t::throws_on_mail)
            throw std::runtime_error("script raised");
        if (script_.when == script_t::when_t::on_mail) {
            answer();
        } else if (script_.when == script_t::when_t::after_mail) {
            answer_later();
        }
    }

    void answer_later()
    {
        // The driver may be destroyed before the handler runs. The handler therefore holds a weak
        // reference to alive_: once the driver is gone, lock() gives null and this is not touched.
        boost::asio::post(factory_.loop_, [this, alive = std::weak_ptr<bool>(alive_)] {
            if (auto a = alive.lock(); a && *a)
                answer();
        });
    }

    // The last thing the driver does: the delegate may destroy it inside.
    void answer()
    {
        // Set before the delegate is called, since no member may be used after that call.
        fed_->answered = true;
        // A string in the script stands for the driver's failure and reaches the delegate as an
        // exception with that text.
        if (auto* v = std::get_if<proc::verdict_t>(&script_.answer))
            delegate_.on_verdict(*v);
        else
            delegate_.on_error(std::make_exception_ptr(std::runtime_error(std::get<std::string>(script_.answer))));
    }

private:
    driver_factory_t& factory_;
    proc::driver_t::delegate_t& delegate_;
    std::shared_ptr<driver_factory_t::fed_t> fed_;
    script_t script_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

inline std::unique_ptr<proc::driver_t> driver_factory_t::make_driver(proc::driver_t::delegate_t& delegate,
                                                                     std::shared_ptr<const std::string>,
                                                                     std::weak_ptr<proc::cache_factory_t>)
{
    // Counted before the throw, so a test can tell that a driver was asked for. The id and the
    // cache factory are not used.
    ++made;
    if (script.when == script_t::when_t::factory_throws)
        throw std::runtime_error("No hook loaded");
    // The same record goes to the list and to the driver, so fed.back() shows what the newest
    // driver receives.
    fed.push_back(std::make_shared<fed_t>());
    return std::make_unique<scripted_driver_t>(*this, delegate, fed.back());
}

// Records every delivery; completes each one later from the event loop with
// the scripted outcome, or keeps it for the test to complete.
class performer_t : public proc::send_t::performer_t {
public:
    explicit performer_t(boost::asio::io_context& loop) : loop_(loop) {}

    void perform(session_context_t context, std::function<void(std::exception_ptr)> done) override
    {
        // The bytes are copied out, so they can be compared later whatever happens to the message
        // buffer. A null message is recorded as an empty string.
        sent.push_back({context, std::string(context.message ? context.message->view() : std::string_view())});
        // In manual mode failure is not consulted; the test passes the outcome itself when it
        // calls the stored function.
        if (manual) {
            waiting.push_back(std::move(done));
            return;
        }
        // The outcome is fixed now, with one call of failure for each delivery, and reported in a
        // later handler, so done never runs inside perform().
        std::exception_ptr outcome = failure ? failure() : nullptr;
        boost::asio::post(loop_, [done = std::move(done), outcome] { done(outcome); });
    }

    struct delivery_t {
        session_context_t context;
        std::string bytes;
    };
    std::vector<delivery_t> sent;
    // Empty: delivered.
    std::function<std::exception_ptr()> failure;
    bool manual = false;
    std::vector<std::function<void(std::exception_ptr)>> waiting;

private:
    boost::asio::io_context& loop_;
};

// A spool directory of its own, removed with everything in it.
class temp_dir_t {
public:
    temp_dir_t()
    {
        // mkdtemp() overwrites the six X characters in place, so it needs a writable buffer, and
        // path is taken from it afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "ks-pipeline-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp");
        path = pattern;
    }
    ~temp_dir_t()
    {
        // The overload with an error code is used so that a failed removal does not throw out of
        // the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::size_t files() const
    {
        // Counts the direct entries of the directory; a subdirectory counts as one and is not
        // entered.
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path))
            ++n;
        return n;
    }
    std::filesystem::path path;
};

// Owns tasks as the entrance services do: one storage entry per task.
class task_owner_t {
public:
    ks::util::job_storage_t tasks;
    int emptied = 0;
    task_owner_t()
    {
        // Counts how often the storage reports itself empty. The slot holds this, so the owner
        // must stay at its address.
        tasks.empty.connect([this] { ++emptied; });
    }
};

}  // namespace ks::smtp::test
