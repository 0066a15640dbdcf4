// Fixtures of the outbound client tests: an in-memory socket whose reads and
// writes the test drives, a trace sink that records, a scripted SMTP server
// on loopback (own thread, blocking I/O under time limits, optional TLS) and
// test certificates made with openssl at run time.
#pragma once

#include "foundation/basic_reader.hpp"
#include "foundation/stream_socket.hpp"
#include "tests/foundation/io_test_support.hpp"
#include "smtp/client/dumper.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ks::smtp::client::test {

// A message body read from a string.
struct string_reader_t : ks::util::basic_reader_t<char> {
    std::string text;
    std::size_t at = 0;
    explicit string_reader_t(std::string t) : text(std::move(t)) {}
    // Returns the bytes copied, 0 once the text is used up. at stays at or below text.size(), so
    // the subtraction cannot wrap. With five bytes of text and n = 3 the calls return 3, 2 and
    // then 0.
    std::size_t read(char* out, std::size_t n) override
    {
        const auto count = std::min(n, text.size() - at);
        std::memcpy(out, text.data() + at, count);
        at += count;
        return count;
    }
};

// ---- in-memory socket

struct wire_t {
    // Gets an entry for each write call, also for one that write_error makes fail, so it shows how
    // the bytes were grouped.
    std::vector<std::string> writes;   // bytes offered by each write call
    std::string written;               // bytes accepted, in order
    // A small value forces partial writes, which the writer has to continue with the rest.
    std::size_t max_write = SIZE_MAX;  // accepted per call at most
    std::deque<std::string> incoming;  // chunks for the coming reads
    // Takes effect after incoming is empty: chunks queued before the close are still delivered.
    bool eof = false;
    // While set, writes fail with it: nothing is added to written and on_written is not called.
    boost::system::error_code write_error;
    int reads = 0;
    bool closed = false;
    // Sees each write's accepted bytes, e.g. to answer them.
    std::function<void(const std::string&)> on_written;

    // Describes the memory of the pending read. The memory belongs to the reader, so it has to
    // stay valid until that read completes or the socket is destroyed.
    std::vector<boost::asio::mutable_buffer> read_buffers;
    // Empty when no read is waiting; serve() and the socket's destructor both test this.
    ks::util::stream_socket_t::io_completion_t pending_read;
    // Set by the fake_socket_t constructor. A push before that is harmless, as without a pending
    // read serve() returns before it uses the pointer.
    boost::asio::io_context* io = nullptr;

    // Hands a chunk to a pending read, or keeps it for the next.
    void push(std::string chunk)
    {
        incoming.push_back(std::move(chunk));
        serve();
    }
    void close_from_peer()
    {
        eof = true;
        serve();
    }
    // Completes the pending read with the first chunk, or with end of file when the queue is
    // empty. Called whenever a read, a chunk or the close arrives, so it does not matter which of
    // them comes first.
    void serve()
    {
        if (!pending_read || (incoming.empty() && !eof))
            return;
        auto completion = std::move(pending_read);
        // A moved-from std::function has an unspecified value, so the slot is cleared explicitly.
        // Otherwise a later call could complete the same read twice.
        pending_read = nullptr;
        if (incoming.empty()) {
            // Posted and not called here, since an asynchronous operation must not run its handler
            // from inside the call that starts it.
            boost::asio::post(*io, [completion] { completion(boost::asio::error::eof, 0); });
            return;
        }
        auto& chunk = incoming.front();
        std::size_t n = 0;
        // Spreads one chunk over the buffers in order. A chunk of 10 bytes with two buffers of 4
        // fills both, n becomes 8, and the last 2 bytes stay at the front for the next read.
        for (auto& b : read_buffers) {
            const auto take = std::min(b.size(), chunk.size() - n);
            std::memcpy(b.data(), chunk.data() + n, take);
            n += take;
        }
        chunk.erase(0, n);
        // From here on chunk may refer to a removed element; the posted handler uses just n.
        if (chunk.empty())
            incoming.pop_front();
        boost::asio::post(*io, [completion, n] { completion({}, n); });
    }
};

// Joins the client's socket interface to a wire_t that the test also holds. The shared ownership
// lets the test look at written, writes and closed after the client has destroyed its socket.
class fake_socket_t : public ks::util::stream_socket_t {
public:
    fake_socket_t(boost::asio::io_context& io, std::shared_ptr<wire_t> wire) : io_(io), wire_(std::move(wire))
    {
        wire_->io = &io;
    }
    // As a real socket: a read still pending ends as aborted and its buffers
    // are no longer touched.
    ~fake_socket_t() override
    {
        wire_->closed = true;
        if (auto completion = std::move(wire_->pending_read)) {
            wire_->pending_read = nullptr;
            wire_->read_buffers.clear();
            // The handler captures the completion alone, so it can run after this object is gone.
            boost::asio::post(io_, [completion] { completion(boost::asio::error::operation_aborted, 0); });
        }
    }
    // Just records the close. A pending read stays in the wire until data, end of file or the
    // destructor ends it.
    void close() override { wire_->closed = true; }
    executor_type get_executor() override { return io_.get_executor(); }
    void async_read_some(ks::util::buffer_sequence_t<boost::asio::mutable_buffer> buffers,
                         io_completion_t completion) override
    {
        ++wire_->reads;
        wire_->read_buffers.assign(buffers.begin(), buffers.end());
        // There is room for one read at a time: starting a second before the first completes would
        // replace its completion.
        wire_->pending_read = std::move(completion);
        // Data may have been pushed before the read was started; without this call the read would
        // wait for the next push.
        wire_->serve();
    }
    void async_write_some(ks::util::buffer_sequence_t<boost::asio::const_buffer> buffers,
                          io_completion_t completion) override
    {
        std::string offered;
        for (const auto& b : buffers)
            offered.append(static_cast<const char*>(b.data()), b.size());
        // Recorded before the error check and the size limit, so the test sees what was offered
        // and not just what was accepted.
        wire_->writes.push_back(offered);
        if (wire_->write_error) {
            boost::asio::post(io_, [completion, ec = wire_->write_error] { completion(ec, 0); });
            return;
        }
        // With max_write = 3 an offer of "HELLO" adds "HEL" to written and completes with 3; the
        // writer must then offer "LO" again.
        const auto n = std::min(offered.size(), wire_->max_write);
        wire_->written += offered.substr(0, n);
        // Runs before the write's completion is posted. If it pushes a reply while a read is
        // pending, the read's completion is queued first, so the client can see the answer before
        // it learns that the write is done.
        if (wire_->on_written)
            wire_->on_written(offered.substr(0, n));
        boost::asio::post(io_, [completion, n] { completion({}, n); });
    }
    using stream_socket_t::async_read_some;
    using stream_socket_t::async_write_some;

private:
    boost::asio::io_context& io_;
    std::shared_ptr<wire_t> wire_;
};

// Keeps one entry for each dump call, so a test can check both the text and how it was split into
// calls.
struct recording_dumper_t : dumper_t {
    std::vector<std::string> sent;
    std::vector<std::string> received;
    // Optional log owned by the test. Other parts of the test can append to the same vector, which
    // then shows the order of sends among their events.
    std::vector<std::string>* events = nullptr;
    // Joins the pieces of one call into one entry.
    void dump_sent(const std::list<boost::string_view>& pieces) override
    {
        std::string text;
        for (auto p : pieces)
            text.append(p.data(), p.size());
        sent.push_back(text);
        if (events)
            events->push_back("sent " + text);
    }
    void dump_received(boost::string_view bytes) override { received.emplace_back(bytes); }
};

using ks::test::run_until;

// ---- certificates

struct test_certs_t {
    std::filesystem::path dir;
    std::string ca;           // trust anchor of the client
    std::string server_cert;  // signed by ca: DNS mx.test, IP 127.0.0.1
    std::string server_key;
    // Its names match those of server_cert, so a client that refuses it does so for lack of trust
    // in the signer and not for a wrong name.
    std::string rogue_cert;  // self-signed, same names
    std::string rogue_key;
};

// Runs in dir, so args can use bare file names. The text goes to a shell unquoted and the output
// is discarded; a failed cd, a run over 30 seconds or an openssl error all give a non-zero status
// and throw.
inline void run_openssl(const std::string& args, const std::filesystem::path& dir)
{
    const std::string command = "cd '" + dir.string() + "' && timeout 30 openssl " + args + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("openssl failed: " + args);
}

// RSA 2048 and SHA-256; made once per test program.
inline const test_certs_t& test_certs()
{
    // A static local is initialized once, also when threads race for it. If the lambda throws, the
    // next call tries again.
    static const test_certs_t certs = [] {
        test_certs_t c;
        // mkdtemp writes the chosen name into this array, so it must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/ks-smtpc-certs-XXXXXX";
        if (!mkdtemp(pattern))
            throw std::runtime_error("mkdtemp");
        c.dir = pattern;
        {
            // The inner block closes the file, and so flushes it, before openssl reads it.
            std::ofstream ext(c.dir / "san.cnf");
            ext << "subjectAltName=DNS:mx.test,IP:127.0.0.1\n";
        }
        // The order matters: the CA key and certificate made here sign the server request further
        // down.
        run_openssl("req -x509 -newkey rsa:2048 -sha256 -days 2 -nodes -keyout ca.key -out ca.crt -subj /CN=KsTestCA "
                    "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign",
                    c.dir);
        run_openssl("req -newkey rsa:2048 -sha256 -nodes -keyout server.key -out server.csr -subj /CN=mx.test", c.dir);
        // The alternative names come from san.cnf at the signing step, as the request itself
        // carries none.
        run_openssl("x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -sha256 "
                    "-extfile san.cnf -out server.crt",
                    c.dir);
        run_openssl("req -x509 -newkey rsa:2048 -sha256 -days 2 -nodes -keyout rogue.key -out rogue.crt "
                    "-subj /CN=mx.test -addext subjectAltName=DNS:mx.test,IP:127.0.0.1",
                    c.dir);
        c.ca = (c.dir / "ca.crt").string();
        c.server_cert = (c.dir / "server.crt").string();
        c.server_key = (c.dir / "server.key").string();
        c.rogue_cert = (c.dir / "rogue.crt").string();
        c.rogue_key = (c.dir / "rogue.key").string();
        return c;
    }();
    // Removed when the test program ends.
    static const struct cleanup_t {
        // A copy of the path, so removal does not depend on the life of certs.
        std::filesystem::path dir;
        ~cleanup_t()
        {
            // The error_code overload reports a failure without throwing, which a destructor must
            // not do.
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    } cleanup{certs.dir};
    return certs;
}

// ---- scripted server

// Thrown inside a script when the peer does something else than expected.
struct script_error_t : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One accepted connection, blocking, every wait bounded.
class script_conn_t {
public:
    // Takes ownership of fd. The limit applies to each single receive or send and not to the whole
    // script.
    script_conn_t(int fd, std::chrono::milliseconds limit) : fd_(fd), limit_(limit)
    {
        // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000.
        timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
        // On expiry a blocking recv returns -1 with EAGAIN, which fill() turns into a script
        // error. TLS reads go through the same descriptor and are bounded too.
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    ~script_conn_t()
    {
        // The TLS state goes before the descriptor it uses. SSL_set_fd does not hand over
        // ownership, so the descriptor is closed separately.
        if (ssl_)
            SSL_free(ssl_);
        if (ctx_)
            SSL_CTX_free(ctx_);
        if (fd_ >= 0)
            ::close(fd_);
    }

    // Loops because one call may take part of the text. An error, a timeout or a closed peer gives
    // n <= 0 and ends the script.
    void send(const std::string& text)
    {
        std::size_t at = 0;
        while (at < text.size()) {
            // On the plain path MSG_NOSIGNAL turns a write to a closed peer into an error return;
            // SIGPIPE would end the whole test program.
            const auto n = ssl_ ? SSL_write(ssl_, text.data() + at, static_cast<int>(text.size() - at))
                                : ::send(fd_, text.data() + at, text.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                throw script_error_t("send failed");
            at += static_cast<std::size_t>(n);
        }
    }

    // The next line without its CR LF.
    std::string line()
    {
        for (;;) {
            // One read can bring several lines or half a line. From "EHLO a\r\nMAIL" the call
            // returns "EHLO a" and leaves "MAIL" in buffer_ for the next one.
            const auto lf = buffer_.find('\n');
            if (lf != std::string::npos) {
                auto l = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                // The CR is optional, so a line ended by a bare LF is accepted as well.
                if (!l.empty() && l.back() == '\r')
                    l.pop_back();
                return l;
            }
            if (!fill())
                throw script_error_t("connection closed while a line was awaited; have [" + buffer_ + "]");
        }
    }

    // Compares the whole line exactly, including letter case and spaces.
    void expect(const std::string& want)
    {
        const auto got = line();
        if (got != want)
            throw script_error_t("got line [" + got + "], want [" + want + "]");
    }

    // Reads the body up to the dot line; returns it as sent (dot-stuffed).
    std::string data_lines()
    {
        // line() strips the line ends, so CR LF is put back after each line. A stuffed line ".."
        // differs from "." and stays in the body.
        std::string body;
        for (;;) {
            const auto l = line();
            if (l == ".")
                return body;
            body += l + "\r\n";
        }
    }

    // True when the peer has closed within the time limit (after any data).
    bool wait_close()
    {
        try {
            // The limit starts anew with each chunk that arrives. fill() throws on a timeout
            // alone, so other receive errors, such as a reset, count as closed.
            while (fill()) {
            }
            return true;
        } catch (const script_error_t&) {
            return false;
        }
    }

    // Whether a complete line is already here without reading: with
    // PIPELINING a group arrives before any of its replies.
    bool line_buffered() const { return buffer_.find('\n') != std::string::npos; }

    // Call it after the reply to STARTTLS has been sent. It blocks for the handshake, and from
    // then on send() and fill() use TLS because ssl_ is set.
    void starttls(const std::string& cert, const std::string& key)
    {
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
            throw script_error_t("cannot load the server certificate");
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        // Bytes already in buffer_ were read as plain text, so the handshake would miss them, and
        // line() would later pass them off as received under TLS.
        if (!buffer_.empty())
            throw script_error_t("plain text after STARTTLS: [" + buffer_ + "]");
        if (SSL_accept(ssl_) != 1) {
            // Freed and reset together, so the destructor does not free it a second time.
            SSL_free(ssl_);
            ssl_ = nullptr;
            throw script_error_t("TLS handshake failed");
        }
        // Null when the client sent no server name; sni is then empty. The text belongs to the TLS
        // session, so it is copied.
        const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
        sni = name ? name : "";
        transcript += "<TLS>";
    }

    // Ends the connection from within a script. No TLS closing alert is sent, and the descriptor
    // is shut down but stays open until the destructor closes it.
    void close()
    {
        if (ssl_) {
            SSL_free(ssl_);
            ssl_ = nullptr;
        }
        ::shutdown(fd_, SHUT_RDWR);
    }

    std::string transcript;  // every byte received, "<TLS>" where the handshake was
    std::string sni;

private:
    // Appends what one read brings to buffer_ and transcript. Returns false when the connection
    // has ended and throws on a timeout, so callers can tell the two apart.
    bool fill()
    {
        char chunk[4096];
        const auto n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
        // Saved at once, since the calls below may change errno.
        const int err = errno;
        if (n > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
            transcript.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        const bool timed_out = err == EAGAIN || err == EWOULDBLOCK;
        if (ssl_) {
            const int e = SSL_get_error(ssl_, static_cast<int>(n));
            // OpenSSL keeps errors in a queue for each thread, and leftovers would spoil the
            // result of a later SSL_get_error. It is cleared after that call has used it.
            ERR_clear_error();
            // After a proper TLS close errno may still hold an old EAGAIN, so that case must not
            // count as a timeout.
            if (e != SSL_ERROR_ZERO_RETURN && timed_out)
                throw script_error_t("timed out waiting for the client");
            return false;
        }
        // A return of 0 is an orderly close and leaves errno unset, hence the test for n < 0.
        if (n < 0 && timed_out)
            throw script_error_t("timed out waiting for the client");
        return false;
    }

    int fd_;
    std::chrono::milliseconds limit_;
    // Bytes received but not yet taken by line().
    std::string buffer_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

// Accepts one connection on 127.0.0.1 and runs the script on it in a thread.
class script_server_t {
public:
    using script_t = std::function<void(script_conn_t&)>;

    // The script runs for each of `connections` connections in turn.
    explicit script_server_t(script_t script, std::chrono::milliseconds limit = std::chrono::seconds(5),
                             int connections = 1)
    {
        // The constructor binds and listens before the thread starts, so a client can connect as
        // soon as it returns. The port is left at 0, which makes the kernel pick a free one;
        // getsockname then reports it.
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot listen");
        port_ = ntohs(addr.sin_port);
        // The thread uses this object's members, so the object must stay in place until join(),
        // which the destructor calls.
        thread_ = std::thread([this, script = std::move(script), limit, connections] {
            for (int i = 0; i < connections; ++i) {
                pollfd p{listener_, POLLIN, 0};
                // Bounds the wait for a client, so that join() does not hang when none connects.
                if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) {
                    set_failure("no connection");
                    return;
                }
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) {
                    set_failure("accept failed");
                    return;
                }
                // Owns fd and closes it at the end of each round. It stands outside the try block
                // so that its transcript is still there after the script has thrown.
                script_conn_t conn(fd, limit);
                try {
                    script(conn);
                } catch (const std::exception& e) {
                    set_failure(e.what());
                }
                // Taken after set_failure() has returned, as that locks the same non-recursive
                // mutex.
                std::lock_guard lock(mutex_);
                transcript_ += conn.transcript;
                // Transcripts are joined over the connections, while the server name is that of
                // the latest one.
                sni_ = conn.sni;
                // A failed script ends the server; remaining connections are not accepted.
                if (!failure_.empty())
                    return;
            }
        });
    }
    ~script_server_t()
    {
        // The thread may still poll the listener, so it must end before the descriptor is closed.
        join();
        ::close(listener_);
    }

    unsigned short port() const noexcept { return port_; }
    // Can be called repeatedly. It waits for the script, so the client has to be finished, or
    // running on another thread; otherwise the script runs into its time limit.
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }
    // After join.
    std::string transcript()
    {
        join();
        return transcript_;
    }
    // Empty when each script ran to its end without throwing.
    std::string failure()
    {
        join();
        return failure_;
    }
    std::string sni()
    {
        join();
        return sni_;
    }

private:
    // Must be called without mutex_ held.
    void set_failure(const std::string& text)
    {
        std::lock_guard lock(mutex_);
        failure_ = text;
    }

    int listener_ = -1;
    unsigned short port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::string transcript_;
    std::string failure_;
    std::string sni_;
};

}  // namespace ks::smtp::client::test
