// Fuzz entry of the DKIM tag-list parser, the key-record reader and, with
// the input taken as a message, the header index and the signatures. Without
// libFuzzer ctest replays the seeds through the shared main.
#include "auth/dkim/key_record.hpp"
#include "auth/dkim/signature.hpp"
#include "auth/dkim/tag_list.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

namespace {

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    try {
        const auto tags = ks::dkim::parse_tag_list(std::string_view(text, size));
        check(!tags.empty(), "empty tag list accepted");
        for (const auto& [name, value] : tags) {
            check(!name.empty(), "empty tag name");
            check(value.empty() || (value.front() > ' ' && value.back() > ' '), "value not trimmed");
            check(value.find(';') == std::string::npos, "semicolon inside a value");
        }
    } catch (const std::runtime_error&) {
    }
    try {
        const auto key = ks::dkim::parse_key_record(text, size);
        check(key.revoked() == key.public_key().empty(), "revoked disagrees with the key");
    } catch (const std::runtime_error&) {
    }
    const ks::dkim::header_index_t index(text, size);
    check(index.body().data() >= text && index.body().data() + index.body().size() == text + size, "body outside");
    const auto sigs = ks::dkim::find_signatures(text, size);
    check(sigs.size() == index.fields("dkim-signature").size(), "not one signature per field");
    const auto key = ks::dkim::parse_key_record("p=", 2);
    // Before any x= tag's time, so that the expiry, judged before the key,
    // leaves the key to decide.
    const std::int64_t before_any_expiry = std::numeric_limits<std::int32_t>::min();
    for (const auto& s : sigs) {
        const auto r = s.verify(key);
        check(!s.has_result() || r.comment == s.result().comment, "preset result changed");
        check(s.has_result() || r.status != ks::dkim::pass, "pass with a revoked key");
        check(s.has_result() || s.verify(key, before_any_expiry).comment == "key revoked", "revoked key not reported");
    }
    return 0;
}
