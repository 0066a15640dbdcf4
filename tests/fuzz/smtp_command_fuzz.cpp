// Fuzz entry of the inbound SMTP command-line parser and the argument
// parsers. Built with libFuzzer by bench/fuzz_smtp_command; ctest replays
// its seeds in every build through replay_main.cpp.
#include "smtp/server/command_parser.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

void run_arguments(const ks::smtp::server::command_t& command)
{
    using namespace ks::smtp::server;
    try {
        switch (command.verb) {
        case verb_t::mail:
            parse_mail_from(command.argument);
            break;
        case verb_t::rcpt:
            parse_rcpt_to(command.argument);
            break;
        case verb_t::xforward: {
            auto facts = parse_xforward(ks::smtp::connect_t{}, command.argument);
            check(facts.xforwarded, "xforward result not marked");
            break;
        }
        default:
            break;
        }
    } catch (const syntax_error_t&) {
        // refused argument: a 501 reply in the session
    }
    escape(command.argument.data(), command.argument.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace ks::smtp::server;
    if (size == 0)
        return 0;
    // The first byte picks a read size, so that lines also arrive in pieces.
    const std::size_t chunk = 1 + data[0] % 17;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const std::size_t n = size - 1;
    command_parser_t parser(256);
    std::size_t at = 0;
    while (at < n) {
        const std::size_t end = std::min(n, at + chunk);
        while (at < end) {
            auto r = parse_command_line(parser, bytes + at, end - at);
            check(r.consumed > 0 && r.consumed <= end - at, "consumed out of range");
            if (r.command) {
                check(bytes[at + r.consumed - 1] == '\n', "command not ending at LF");
                check(r.command->argument.size() <= 256, "argument longer than the bound");
                run_arguments(*r.command);
            }
            check(parser.argument.size() <= 256, "parser holds more than the bound");
            at += r.consumed;
        }
    }
    return 0;
}
