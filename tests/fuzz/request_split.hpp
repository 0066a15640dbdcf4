// The split check of the spamd and rspamd text request parsers: one input
// fed whole and in chunks (its first byte picks their size) must give the
// same record or refusal. Completing at the end of the whole input means
// completing at or before the end in pieces, with the same record; a request
// that completes early in pieces leaves the rest unread, which the whole
// input may refuse. Otherwise the split must not matter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace ks::test::fuzz {

// describe turns a finished request into text that tells records apart.
template <class Parser, class Describe>
std::string request_outcome(const char* data, std::size_t size, std::size_t chunk, const Describe& describe)
{
    Parser parser;
    parser.set_limits(4096, 1 << 20);
    try {
        for (std::size_t at = 0; at < size;) {
            const std::size_t n = std::min(chunk, size - at);
            parser.parse(data + at, n);
            at += n;
            if (parser.is_complete())
                // Bytes after a complete request are never read.
                return "ok " + describe(parser.take_request()) + " @" + std::to_string(at);
        }
        return "eof " + describe(parser.finish());
    } catch (const std::runtime_error& e) {
        return std::string("error ") + e.what();
    }
}

template <class Parser, class Describe>
int check_request_split(const std::uint8_t* data, std::size_t size, const Describe& describe)
{
    if (size == 0)
        return 0;
    const std::size_t chunk = 1 + data[0] % 37;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const std::string whole = request_outcome<Parser>(bytes, size - 1, size, describe);
    const std::string pieces = request_outcome<Parser>(bytes, size - 1, chunk, describe);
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

}  // namespace ks::test::fuzz
