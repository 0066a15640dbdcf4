// Fuzz entry of the milter packet decoder behind the big-endian framing.
// Built with libFuzzer by bench/fuzz_milter; ctest replays its seeds in
// every build through replay_main.cpp.
#include "filters/milter/packet.hpp"
#include "foundation/frame_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

void decode_one(const char* data, std::size_t size)
{
    using namespace ks::milter::packet;
    try {
        const auto command = decode(data, size);
        // Body views stay inside the packet.
        if (const auto* b = std::get_if<body_t>(&command))
            check(b->data.data() >= data && b->data.data() + b->data.size() <= data + size, "body view out of packet");
        if (const auto* e = std::get_if<end_of_body_t>(&command))
            check(e->data.data() >= data && e->data.data() + e->data.size() <= data + size, "eob view out of packet");
        if (const auto* c = std::get_if<connect_t>(&command))
            check(!c->port || (c->family != 'U' && c->family != 'L'), "port for a family without one");
        log_text(command, false);
        log_text(command, true);
    } catch (const std::runtime_error&) {
        // refused packet: the session drops the link
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the read size, so that frames arrive in pieces.
    const std::size_t chunk = 1 + data[0] % 61;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const std::size_t n = size - 1;
    // The whole input as one packet, then as a framed stream.
    if (n != 0)
        decode_one(bytes, n);
    ks::util::frame_reader_t reader(true, 64);
    std::size_t at = 0;
    for (;;) {
        const auto event = reader.next();
        if (event.status == ks::util::frame_reader_t::status_t::bad_size)
            break;
        if (event.status == ks::util::frame_reader_t::status_t::frame) {
            check(event.size >= 1, "empty frame delivered");
            decode_one(event.data, event.size);
            continue;
        }
        if (at == n)
            break;
        std::size_t room = 0;
        char* into = reader.prepare(room);
        const std::size_t step = std::min({room, chunk, n - at});
        std::memcpy(into, bytes + at, step);
        reader.commit(step);
        at += step;
    }
    return 0;
}
