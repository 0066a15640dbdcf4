// The ceiling of bench/native: a trivial server on the same kind of socket
// that answers every CHECK carrying a rule set with an empty READY, one
// thread per connection, blocking I/O. It shows what the socket, the
// framing and the protobuf coding cost without any check.
//   native_echo PATH
#include "kestrad_client_ipc.pb.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

// A stream may deliver fewer bytes than asked for, so this goes on until n are in. End of stream
// counts as failure, even in the middle of a block.
bool read_all(int fd, char* into, std::size_t n)
{
    while (n != 0) {
        const ssize_t got = ::read(fd, into, n);
        if (got <= 0)
            return false;
        into += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// Continues after partial sends. MSG_NOSIGNAL turns a vanished client into a false return instead
// of a SIGPIPE that would end the whole server.
bool write_all(int fd, const char* from, std::size_t n)
{
    while (n != 0) {
        const ssize_t put = ::send(fd, from, n, MSG_NOSIGNAL);
        if (put <= 0)
            return false;
        from += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

// Runs on its own thread and owns fd, which it closes on the way out. The buffers and messages are
// reused from one request to the next.
void serve(int fd)
{
    std::string payload;
    ks::ClientMessage request;
    ks::ServerMessage answer;
    answer.set_tag(ks::ServerMessage::READY);
    answer.mutable_mime_scan_report();
    for (;;) {
        std::uint32_t size = 0;
        // A length of zero or above 64 MiB ends the connection before anything is allocated for
        // it.
        if (!read_all(fd, reinterpret_cast<char*>(&size), 4) || size == 0 || size > 67108864)
            break;
        payload.resize(size);
        if (!read_all(fd, payload.data(), size) || !request.ParseFromString(payload))
            break;
        // Other messages get no answer, and the connection stays open.
        if (request.tag() != ks::ClientMessage::CHECK || !request.has_rule_set())
            continue;
        answer.set_serial(request.serial());
        // Four bytes are held free for the length, which is known only after coding. A 10-byte
        // answer makes out 14 bytes long, and 10 is copied to its front, so one send carries the
        // whole frame.
        std::string out(4, '\0');
        answer.AppendToString(&out);
        const std::uint32_t n = static_cast<std::uint32_t>(out.size() - 4);
        std::memcpy(out.data(), &n, 4);
        if (!write_all(fd, out.data(), out.size()))
            break;
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: native_echo PATH\n");
        return 2;
    }
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, because the NUL that strcpy adds needs the last
    // byte.
    if (std::strlen(argv[1]) >= sizeof(address.sun_path)) {
        std::fprintf(stderr, "native_echo: path too long\n");
        return 1;
    }
    std::strcpy(address.sun_path, argv[1]);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener, 128) != 0) {
        std::perror("native_echo");
        return 1;
    }
    std::printf("native_echo: listening\n");
    // Flushed so that a program reading this through a pipe learns at once that it can connect.
    std::fflush(stdout);
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            std::thread(serve, fd).detach();
    }
}
