// Fuzz entry of the inbound session's body framing: the same input fed whole
// and in pieces must give the same content and the same end, and the body
// may end only just after CR LF . CR LF (or a first line "."). ctest replays
// its seeds through replay_main.cpp.
#include "smtp/server/body_parser.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

struct framed_t {
    std::string content;
    std::size_t end = std::string::npos;
};

framed_t frame(const char* bytes, std::size_t n, std::size_t chunk)
{
    ks::smtp::server::body_parser_t parser;
    framed_t out;
    std::size_t at = 0;
    while (at < n && out.end == std::string::npos) {
        const std::size_t stop = std::min(n, at + chunk);
        while (at < stop && out.end == std::string::npos) {
            const auto r = ks::smtp::server::parse_body(parser, bytes + at, stop - at);
            check(r.consumed <= stop - at, "consumed out of range");
            check(r.consumed > 0 || r.size == 1, "no progress");
            check(r.size <= r.consumed || (r.size == 1 && r.consumed == 0), "content larger than the input");
            out.content.append(r.content ? r.content : "", r.size);
            at += r.consumed;
            if (r.end)
                out.end = at;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks a read size, so that lines also arrive in pieces.
    const std::size_t chunk = 1 + data[0] % 17;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const std::size_t n = size - 1;
    const auto whole = frame(bytes, n, n ? n : 1);
    const auto pieces = frame(bytes, n, chunk);
    check(whole.end == pieces.end, "end differs between whole and pieces");
    check(whole.content == pieces.content, "content differs between whole and pieces");
    if (whole.end != std::string::npos) {
        check(whole.end >= 3 && std::memcmp(bytes + whole.end - 3, ".\r\n", 3) == 0, "end not after a dot line");
        check(whole.end == 3 || (whole.end >= 5 && std::memcmp(bytes + whole.end - 5, "\r\n", 2) == 0),
              "end dot line not after CR LF");
    }
    check(whole.content.size() <= n, "more content than input");
    return 0;
}
