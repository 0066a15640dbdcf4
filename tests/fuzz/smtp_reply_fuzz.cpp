// Fuzz entry of the outbound client's reply parser and EHLO extension parser:
// the same input fed whole and in pieces must give the same replies. Built
// with libFuzzer by bench/fuzz_smtp_reply; ctest replays its seeds through
// replay_main.cpp.
#include "smtp/proto/extensions.hpp"
#include "smtp/proto/reply_parser.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// Replies as text, and "E" at an error; chunk 0 feeds everything at once.
std::vector<std::string> run(const std::string& text, std::size_t chunk)
{
    using namespace ks::smtp::proto;
    reply_parser_t parser(512, 32);
    std::vector<std::string> out;
    std::string pending;
    std::size_t fed = 0;
    std::size_t consumed = 0;
    while (fed < text.size()) {
        const auto take = chunk == 0 ? text.size() : std::min(chunk, text.size() - fed);
        pending.append(text, fed, take);
        fed += take;
        std::size_t at = 0;
        for (;;) {
            auto r = parser.parse(boost::string_view(pending).substr(at));
            check(r.consumed <= pending.size() - at, "consumed beyond the input");
            at += r.consumed;
            consumed += r.consumed;
            if (auto* reply = std::get_if<raw_reply_t>(&r.outcome)) {
                check(!reply->lines.empty(), "reply without lines");
                std::string s(reply->code.c_str());
                for (const auto& l : reply->lines) {
                    check(l.find('\n') == std::string::npos, "line feed inside a line");
                    s += "|" + l;
                }
                ks::smtp::proto::ext::parse_extensions(reply->lines);
                out.push_back(s);
                continue;
            }
            if (std::holds_alternative<std::exception_ptr>(r.outcome)) {
                check(parser.phase() == reply_parser_t::phase_t::failed, "error without the failed phase");
                out.push_back("E");
                return out;
            }
            break;
        }
        pending.erase(0, at);
        check(pending.size() <= 512 + 4 + (chunk == 0 ? text.size() : chunk), "unbounded partial line");
    }
    check(consumed + pending.size() == text.size(), "bytes lost");
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t chunk = 1 + data[0] % 13;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto whole = run(text, 0);
    const auto pieces = run(text, chunk);
    // An error may surface at a different reply only through the line bound,
    // which both runs apply to the same lines: the events must agree.
    check(whole == pieces, "pieces changed the replies");
    return 0;
}
