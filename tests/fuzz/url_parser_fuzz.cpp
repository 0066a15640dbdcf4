// Fuzz target of the URL finder: the first byte picks the options and the
// character set, the rest is the text. Every match must lie inside the text,
// be ordered and not overlap, and write back without a crash; the decoded
// URL is built for every match of the daemon's own search.
#include "clients/url/url.hpp"
#include "clients/url_parser/parser.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "url_parser_fuzz: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    static const char* const charsets[] = {"UTF-8", "ISO-8859-1", "UTF-16LE", "Shift_JIS"};
    const std::uint8_t selector = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    url_parser::options_t options{static_cast<std::uint32_t>(selector & 3),
                                  static_cast<std::uint8_t>((selector >> 2) % 3)};
    try {
        std::uint32_t last_end = 0;
        for (const auto& m : url_parser::find_all(options, charsets[(selector >> 4) & 3], text)) {
            check(m.end() <= text.size(), "match past the end");
            check(m.begin() >= last_end, "matches overlap or go backwards");
            check(m.begin() <= m.end(), "inverted match");
            last_end = m.end();
            (void)m.to_string(text);
        }
    } catch (const url_parser::encoding::invalid_byte_sequence_error&) {
        check(options.byte_policy == url_parser::encoding::throw_error, "invalid bytes thrown without the policy");
    }
    for (const auto& m : ks::url::find_urls(text)) {
        const auto raw = ks::url::make_raw_url(m, text);
        try {
            (void)ks::url::normalize(raw).to_string();
        } catch (const std::runtime_error&) {
            // An unconvertible host name: the caller keeps the raw URL.
        }
    }
    return 0;
}
