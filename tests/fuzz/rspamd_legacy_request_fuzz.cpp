// Fuzz entry of the parser of the rspamd text protocol: the input fed whole and in chunks
// (the first byte picks their size) must give the same record or refusal.
#include "filters/rspamd/legacy_request_parser.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

std::string outcome(const char* data, std::size_t size, std::size_t chunk)
{
    ks::rspamd::legacy_request_parser_t parser;
    parser.set_limits(4096, 1 << 20);
    try {
        for (std::size_t at = 0; at < size;) {
            const std::size_t n = std::min(chunk, size - at);
            parser.parse(data + at, n);
            at += n;
            if (parser.is_complete()) {
                // Bytes after a complete request are never read.
                auto r = parser.take_request();
                return "ok " + r.command + " " + std::to_string(r.headers.size()) + " " +
                       std::string(r.message.view()) + " @" + std::to_string(at);
            }
        }
        auto r = parser.finish();
        return "eof " + r.command + " " + std::to_string(r.headers.size()) + " " + std::string(r.message.view());
    } catch (const std::runtime_error& e) {
        return std::string("error ") + e.what();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t chunk = 1 + data[0] % 37;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const std::string whole = outcome(bytes, size - 1, size);
    const std::string pieces = outcome(bytes, size - 1, chunk);
    // Completing at the end of the whole input means completing at or before
    // the end in pieces, with the same record; a request that completes early
    // in pieces leaves the rest unread, which the whole input may refuse.
    // Otherwise the split must not matter.
    const auto strip = [](const std::string& s) { return s.substr(0, s.rfind(" @")); };
    const bool whole_ok = whole.rfind("ok", 0) == 0;
    const bool pieces_ok = pieces.rfind("ok", 0) == 0;
    const bool agree = whole_ok ? pieces_ok && strip(whole) == strip(pieces) : pieces_ok || whole == pieces;
    if (!agree) {
        std::fprintf(stderr, "split changed the outcome:\n%s\n%s\n", whole.c_str(), pieces.c_str());
        std::abort();
    }
    return 0;
}
