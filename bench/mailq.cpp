// Mail queue and local store throughput: PUT/UPDATE/REMOVE round trips with descriptor passing
// through the mail queue stand-in, and local-store puts and gets, each beside an anchor that does
// the same work without the daemon's classes (a raw socket client; plain sqlite3 calls).
//
//   build/bench/mailq [entries]
#include "foundation/memory/buffer.hpp"
#include "foundation/memory/const_buffer.hpp"
#include "mailq/mailq.hpp"
#include "store/sqlite_store.hpp"

#include "mail_quarantine_kestrad_ipc.pb.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/filesystem.hpp>
#include <sqlite3.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

namespace fs = boost::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

// Returns a connected blocking Unix stream socket that the caller must close, or -1. A failed
// connect closes the descriptor first, so polling with this function in a loop leaks nothing.
int connect_to(const std::string& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address starts zeroed and the copy leaves out its last byte, so sun_path stays
    // NUL-terminated.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Runs the mail queue as a child process for the lifetime of the object: the constructor starts it
// and waits for it to accept connections, the destructor stops it. State goes to a directory named
// after the sync mode.
struct standin_t {
    standin_t(const fs::path& dir, bool sync) : socket((dir / "mq.sock").string())
    {
        std::string bin = std::string(KS_BINARY_DIR) + "/standins/mailq";
        std::string state = (dir / (sync ? "sync" : "nosync")).string();
        pid = ::fork();
        // A successful execl does not return, so the _exit is reached only when the program could
        // not be started. It leaves without running the parent's exit handlers or flushing its
        // copied stdio buffers.
        if (pid == 0) {
            if (sync)
                ::execl(bin.c_str(), bin.c_str(), "--socket", socket.c_str(), "--dir", state.c_str(), "--quiet",
                        nullptr);
            else
                ::execl(bin.c_str(), bin.c_str(), "--socket", socket.c_str(), "--dir", state.c_str(), "--quiet",
                        "--no-sync", nullptr);
            ::_exit(127);
        }
        // The child needs time to bind its sockets, so the first probes are expected to fail. 1000
        // tries with 5 ms between them give it about five seconds.
        for (int i = 0; i < 1000; ++i) {
            int fd = connect_to(socket + ".ctl");
            if (fd >= 0) {
                ::close(fd);
                break;
            }
            ::usleep(5000);
        }
    }
    ~standin_t()
    {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    std::string socket;
    pid_t pid;
};

// Hands the client a fresh connection for each link it asks for. The callback runs before
// get_mailq_link returns, so the caller must be ready for it while still inside its own call.
struct provider_t : ks::mailq::mailq_t::link_provider_t {
    provider_t(boost::asio::io_context& io, std::string path) : io(io), path(std::move(path)) {}
    void
    get_mailq_link(std::function<void(std::unique_ptr<ks::mailq::mailq_t::socket_t>, std::exception_ptr)> cb) override
    {
        auto s = std::make_unique<ks::mailq::mailq_t::socket_t>(io);
        // The asio socket takes over the descriptor and closes it when destroyed.
        s->assign(boost::asio::local::stream_protocol(), connect_to(path));
        cb(std::move(s), nullptr);
    }
    boost::asio::io_context& io;
    std::string path;
};

// Uses a floating-point duration so that fractions of a second count: 9000 trips in 1.5 s give
// 6000.
double per_second(std::size_t n, clock_type::duration d)
{
    return n / std::chrono::duration<double>(d).count();
}

// PUT, UPDATE and REMOVE of `entries` entries through the client, `depth` entries in flight.
double client_round_trips(const standin_t& s, std::shared_ptr<ks::memory::const_buffer_t> message, int entries,
                          int depth)
{
    // The order of these three matters: they are destroyed in reverse, so the client goes while
    // the provider and the loop it was built on still exist.
    boost::asio::io_context io;
    provider_t provider(io, s.socket);
    ks::mailq::mailq_t client(io, provider);
    // started limits how many entries are issued and done tells when to stop. trips counts
    // answers, three for each finished entry.
    int started = 0, done = 0;
    std::size_t trips = 0;
    // Starts one entry, and the last callback of that entry calls it again, which keeps the number
    // in flight constant. With 3000 entries and a depth of 64, 64 start at once, each finished one
    // starts another, and the last 64 only drain.
    std::function<void()> one = [&] {
        // Also covers a depth above the number of entries: with 10 entries and a depth of 64, the
        // other 54 calls do nothing.
        if (started == entries)
            return;
        ++started;
        mq::Entry e;
        e.set_message_size(message->size());
        e.add_smtp_recipient()->set_recipient("r@example");
        // The three requests are nested because UPDATE and REMOVE need the id that PUT answers
        // with. The id is captured by value, since the parameter is gone when the later callbacks
        // run. The rest is captured by reference and lives in this frame until the loop below has
        // seen every entry finish.
        client.put_entry(mq::SMTP_FRESH, e, ks::memory::shared_file(message),
                         [&](std::exception_ptr err, std::uint64_t id) {
                             // A failed trip aborts the whole run, because a rate that included
                             // errors would mean nothing.
                             ++trips;
                             if (err)
                                 std::abort();
                             mq::EntryUpdate u;
                             u.set_attempts(1);
                             u.set_next_access_ts(60);
                             client.update_entry(id, u, nullptr, [&, id](std::exception_ptr err) {
                                 ++trips;
                                 if (err)
                                     std::abort();
                                 client.remove_entry(id, [&](std::exception_ptr err) {
                                     ++trips;
                                     if (err)
                                         std::abort();
                                     ++done;
                                     one();
                                 });
                             });
                         });
    };
    auto start = clock_type::now();
    for (int i = 0; i < depth; ++i)
        one();
    // Stepping one handler at a time ends the wait as soon as the last entry is done, even if the
    // client still has something pending that would keep run() from returning.
    while (done < entries)
        io.run_one();
    return per_second(trips, clock_type::now() - start);
}

// The anchor: the same three round trips from a plain blocking socket, no client classes.
double raw_round_trips(const standin_t& s, int message_fd, std::size_t size, int entries)
{
    int fd = connect_to(s.socket);
    std::uint32_t serial = 0;
    // Writes one frame: a four-byte length in host byte order, then the protobuf body. A
    // descriptor in pass travels as ancillary data with the body, not with the length; -1 sends
    // none.
    auto send = [&](const mq::Kestrad2MailQuarantineMessage& m, int pass) {
        std::string body = m.SerializeAsString();
        std::uint32_t n = body.size();
        (void)!::write(fd, &n, 4);
        iovec iov{body.data(), body.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // CMSG_SPACE counts the padding after the data, which the buffer must hold, while cmsg_len
        // below takes CMSG_LEN, which leaves it out.
        char cbuf[CMSG_SPACE(sizeof(int))] = {};
        if (pass >= 0) {
            msg.msg_control = cbuf;
            msg.msg_controllen = sizeof cbuf;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            // SCM_RIGHTS gives the receiver a duplicate, so message_fd stays open here and can be
            // passed again for the next entry.
            std::memcpy(CMSG_DATA(c), &pass, sizeof pass);
        }
        (void)!::sendmsg(fd, &msg, MSG_NOSIGNAL);
    };
    // Blocks until a whole frame is in: MSG_WAITALL keeps a body that arrives in pieces from being
    // parsed half read.
    auto receive = [&] {
        std::uint32_t n;
        (void)!::recv(fd, &n, 4, MSG_WAITALL);
        std::string body(n, '\0');
        (void)!::recv(fd, body.data(), n, MSG_WAITALL);
        mq::MailQuarantine2KestradMessage m;
        m.ParseFromString(body);
        return m;
    };
    auto start = clock_type::now();
    // Each request is followed by its answer before the next is sent, so answers need no matching
    // by serial. The serials run 1, 2, 3 for the first entry and 4, 5, 6 for the second.
    for (int i = 0; i < entries; ++i) {
        mq::Kestrad2MailQuarantineMessage put;
        put.set_tag(put.PUT_ENTRY_REQUEST);
        put.set_serial(++serial);
        put.set_status(mq::SMTP_FRESH);
        put.mutable_entry()->set_message_size(size);
        put.mutable_entry()->add_smtp_recipient()->set_recipient("r@example");
        send(put, message_fd);
        std::uint64_t id = receive().entry_id();
        mq::Kestrad2MailQuarantineMessage up;
        up.set_tag(up.UPDATE_ENTRY_REQUEST);
        up.set_serial(++serial);
        up.set_entry_id(id);
        up.mutable_entry_update()->set_attempts(1);
        send(up, -1);
        // The answer's content is not needed, but it must be taken off the socket, or the next
        // receive would read it in place of its own.
        receive();
        mq::Kestrad2MailQuarantineMessage rm;
        rm.set_tag(rm.REMOVE_ENTRY_REQUEST);
        rm.set_serial(++serial);
        rm.set_entry_id(id);
        send(rm, -1);
        receive();
    }
    double r = per_second(3 * static_cast<std::size_t>(entries), clock_type::now() - start);
    ::close(fd);
    return r;
}

// Times n puts and then n gets through the store, repeats both with plain sqlite3 in a second
// database file, and prints the two side by side.
void store_figures(const fs::path& dir, int n)
{
    boost::asio::io_context io;
    // Results come from the worker thread: keep the loop from running out of work meanwhile.
    auto guard = boost::asio::make_work_guard(io);
    // Declared outside the block so that the store is destroyed before the anchor starts and does
    // not compete with it.
    double puts, gets;
    {
        ks::store::sqlite_store_t store(io);
        store.init(dir / "store.db", false);
        auto start = clock_type::now();
        for (int i = 0; i < n; ++i)
            store.put("bench", "key" + std::to_string(i), "value " + std::to_string(i));
        // The puts are issued without a callback. The count is asked after the last of them, and
        // its answer is taken as the sign that they are through; the number itself is ignored.
        bool counted = false;
        store.count("bench", [&](ks::util::result_t<unsigned long long>) { counted = true; });
        while (!counted)
            io.run_one();
        puts = per_second(n, clock_type::now() - start);
        int got = 0;
        // The clock restarts here, so the gets are timed apart from the puts.
        start = clock_type::now();
        for (int i = 0; i < n; ++i)
            store.get(
                "bench", "key" + std::to_string(i),
                [&](ks::util::result_t<boost::optional<ks::store::store_t::record_t>> r) { got += r.has_value(); });
        while (got < n)
            io.run_one();
        gets = per_second(n, clock_type::now() - start);
    }
    // Anchor: the same statements straight on one thread, each put its own transaction as above.
    double raw_puts, raw_gets;
    {
        sqlite3* db;
        sqlite3_open((dir / "raw.db").c_str(), &db);
        sqlite3_exec(db,
                     "CREATE TABLE t (record_key TEXT NOT NULL, record_value TEXT NOT NULL, record_ctime INTEGER NOT "
                     "NULL, UNIQUE(record_key));",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt *put, *get;
        // Both statements are prepared once and reused, which leaves binding, stepping and
        // resetting inside the timed loops.
        sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO t(record_key, record_value, record_ctime) VALUES(?, ?, ?);", -1,
                           &put, nullptr);
        sqlite3_prepare_v2(db, "SELECT record_value, record_ctime FROM t WHERE record_key=?;", -1, &get, nullptr);
        auto start = clock_type::now();
        for (int i = 0; i < n; ++i) {
            std::string k = "key" + std::to_string(i), v = "value " + std::to_string(i);
            // SQLITE_TRANSIENT makes sqlite copy the text, so the strings may die at the end of
            // the round.
            sqlite3_bind_text(put, 1, k.data(), k.size(), SQLITE_TRANSIENT);
            sqlite3_bind_text(put, 2, v.data(), v.size(), SQLITE_TRANSIENT);
            sqlite3_bind_int64(put, 3, 1);
            sqlite3_step(put);
            sqlite3_clear_bindings(put);
            // sqlite refuses new bindings on a statement that has been stepped and not reset, so
            // without this the second round would fail to bind.
            sqlite3_reset(put);
        }
        raw_puts = per_second(n, clock_type::now() - start);
        start = clock_type::now();
        for (int i = 0; i < n; ++i) {
            std::string k = "key" + std::to_string(i);
            sqlite3_bind_text(get, 1, k.data(), k.size(), SQLITE_TRANSIENT);
            // record_key is unique, so a single step is the whole lookup.
            sqlite3_step(get);
            sqlite3_clear_bindings(get);
            sqlite3_reset(get);
        }
        raw_gets = per_second(n, clock_type::now() - start);
        // Statements go before the connection: sqlite3_close refuses to close while any are left.
        sqlite3_finalize(put);
        sqlite3_finalize(get);
        sqlite3_close(db);
    }
    std::printf("local store puts/s   %10.0f   anchor (sqlite3 on one thread) %10.0f   ratio %.2f\n", puts, raw_puts,
                puts / raw_puts);
    std::printf("local store gets/s   %10.0f   anchor (sqlite3 on one thread) %10.0f   ratio %.2f\n", gets, raw_gets,
                gets / raw_gets);
}

}  // namespace

int main(int argc, char** argv)
{
    int entries = argc > 1 ? std::atoi(argv[1]) : 3000;
    ::signal(SIGPIPE, SIG_IGN);
    // Line buffering gets each result out at once even into a pipe, and leaves no finished line in
    // the buffer for a forked child to inherit.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    fs::path dir = fs::temp_directory_path() / fs::unique_path("bench-mailq-%%%%%%");
    fs::create_directories(dir);
    // The body is moved to a file so that there is a descriptor to pass. All entries share this
    // one message.
    ks::memory::buffer_t b;
    b.append(std::string(4096, 'm'));
    b.move_to_temp_file(dir / "msg-%%%%%%.eml");
    auto message = std::make_shared<ks::memory::const_buffer_t>(std::move(b));

    std::printf("%d entries of 4 KiB, each PUT (descriptor passed), UPDATE, REMOVE: round trips per second\n", entries);
    for (bool sync : {true, false}) {
        fs::path sub = dir / (sync ? "s" : "n");
        fs::create_directories(sub);
        standin_t s(sub, sync);
        const char* mode = sync ? "durable (fsync)" : "no-sync";
        // The anchor runs before and after the client and keeps its better figure: disks are shared.
        double raw = raw_round_trips(s, message->file().get(), message->size(), entries);
        // Depth 1 is the figure to hold against the anchor, which also waits for each answer; 64
        // shows what overlapping requests gain.
        double one = client_round_trips(s, message, entries, 1);
        double many = client_round_trips(s, message, entries, 64);
        raw = std::max(raw, raw_round_trips(s, message->file().get(), message->size(), entries));
        std::printf("stand-in %-16s client, 1 in flight %9.0f   anchor (raw socket, 1 in flight) %9.0f   ratio %.2f\n",
                    mode, one, raw, one / raw);
        std::printf("stand-in %-16s client, 64 in flight %8.0f\n", mode, many);
    }
    store_figures(dir, entries);
    fs::remove_all(dir);
    return 0;
}
