// Fuzz entry of the macro expander: the input is parsed as an explanation
// text and, after "v=spf1 exists:", as a domain spec; whatever parses is
// expanded (p macros through a zone that answers later) and must compose
// exactly once. Without libFuzzer ctest replays the seeds through the shared main.
#include "auth/spf/explanation.hpp"
#include "auth/spf/record_parser.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Aborts instead of throwing, so the catch blocks around the parser calls below cannot swallow a
// broken invariant.
void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// One object plays each delegate and the DNS zone, so a single counter sees the completed
// expansions. Its answers are fixed, which keeps a replayed input on the same path.
struct harness_t : ks::spf::directive_t::delegate_t,
                   ks::spf::explain_t::delegate_t,
                   ks::spf::macro_string_t::delegate_t,
                   ks::spf::macro_string_t::expander_t,
                   ks::spf::include_t::domain_checker_t,
                   ks::spf::dns_resolver_t {
    explicit harness_t(boost::asio::io_context& loop) : loop(loop) {}
    // Not owned: both blocks below declare the loop before the harness, so it outlives this
    // reference.
    boost::asio::io_context& loop;
    int expanded = 0;

    void on_directive_result(char, ks::spf::directive_t::result_t) override {}
    void on_explanation(std::string) override {}
    void on_expanded() override { ++expanded; }
    std::string expand(char letter) override
    {
        // Setting bit 0x20 folds upper case to lower: 'S' (0x53) becomes 's' (0x73), so both
        // spellings of a letter get one value.
        switch (letter | 0x20) {
        case 's':
            return "j.o-e+x@sub.example.test";
        case 'l':
            return "j.o-e+x";
        case 'o':
        case 'd':
            return "sub.example.test";
        case 'i':
            return "192.0.2.7";
        case 'h':
            return "helo.example.test";
        default:
            return "NOTIMPLEMENTED";
        }
    }
    void check_domain() override {}
    void resolve_a(const std::string&, a_callback_t cb) override
    {
        // Posted, not called directly, so the answer arrives inside loop.run(), after this
        // function has returned. The address equals the client's, so a name from resolve_ptr can
        // be confirmed by it.
        boost::asio::post(loop, [cb] { cb({}, {boost::asio::ip::make_address_v4("192.0.2.7")}); });
    }
    void resolve_aaaa(const std::string&, aaaa_callback_t cb) override
    {
        boost::asio::post(loop, [cb] { cb(ks::spf::make_rcode(3), {}); });
    }
    void resolve_mx(const std::string&, names_callback_t cb) override
    {
        boost::asio::post(loop, [cb] { cb({}, {}); });
    }
    void resolve_ptr(const std::string&, names_callback_t cb) override
    {
        // One name below the checked domain with a trailing dot, the domain itself without one,
        // and one outside it.
        boost::asio::post(loop, [cb] { cb({}, {"a.sub.example.test.", "sub.example.test", "x.other.test"}); });
    }
    void resolve_txt(const std::string&, names_callback_t cb) override
    {
        boost::asio::post(loop, [cb] { cb({}, {}); });
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto client = boost::asio::ip::make_address("192.0.2.7");
    {
        boost::asio::io_context loop;
        harness_t h(loop);
        try {
            auto ms = ks::spf::parse_explanation(&h, h, "sub.example.test.", client, text);
            ms.wait_for_expansion(h);
            // Handles the posted answers until none is left. The count is judged only after that,
            // because no completion and two completions are both failures.
            loop.run();
            check(h.expanded == 1, "explanation not composed exactly once");
            check(ms.p_macro_count() == 0, "p macro left after expansion");
        } catch (const ks::spf::explain_str_syntax_error_t&) {
        }
    }
    {
        // A new loop and harness: a loop that ran out of work stays stopped until restarted, and
        // the counter must begin at 0 again.
        boost::asio::io_context loop;
        harness_t h(loop);
        try {
            auto record = ks::spf::parse_record(h, h, h, h, h, "sub.example.test", client, "v=spf1 exists:" + text);
            if (!record.directives.empty()) {
                auto* spec = dynamic_cast<ks::spf::domain_spec_t*>(record.directives.front().get());
                check(spec != nullptr, "exists without a domain spec");
                try {
                    spec->wait_for_expansion(h);
                    loop.run();
                    check(h.expanded == 1, "domain spec not composed exactly once");
                    // A result longer than 253 characters is accepted in two cases only: it has no
                    // dot left to cut at, or it is the spec's own text unchanged.
                    check(spec->domain().size() <= 253 || spec->domain().find('.') == std::string::npos ||
                              spec->domain() == spec->text(),
                          "domain not cut at a label");
                } catch (const ks::spf::exp_only_macro_error_t&) {
                }
            }
        } catch (const std::runtime_error&) {
        }
    }
    return 0;
}
