// Fuzz entry of the DNS message decoder: any bytes either decode or raise the
// format error; what decodes is written back, and what is written back
// decodes again to the same encoding. The dump of every decoded message is
// made too. Built with libFuzzer by bench/fuzz_dns_message; without
// libFuzzer ctest replays its seeds through the shared replay main.
#include "dns/client/query.hpp"
#include "dns/codec/dump.hpp"
#include "dns/codec/message.hpp"

#include <boost/system/system_error.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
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

bool is_format_error(const boost::system::system_error& e)
{
    return e.code() == zx::dns::make_error_code(1);
}

// Encodes, or returns false when the message holds what cannot be written
// (a label with a dot inside read back as two labels that overflow, ...).
bool encode(const zx::dns::message_t& m, bool compress, zx::dns::bytes_t& out)
{
    out.assign(65535, 0);
    zx::dns::encoder_t e(out);
    zx::dns::dname_cache_t cache;
    try {
        m.encode(e, compress ? &cache : nullptr);
    } catch (const boost::system::system_error& x) {
        check(is_format_error(x), "encoding raised another error");
        return false;
    }
    out.resize(e.position());
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const zx::dns::bytes_t input(data, data + size);
    zx::dns::message_t m;
    try {
        zx::dns::decoder_t d(input);
        m.decode(d);
        check(d.position() <= input.size(), "read beyond the input");
    } catch (const boost::system::system_error& e) {
        check(is_format_error(e), "decoding raised another error");
        return 0;
    }
    std::ostringstream text;
    zx::dns::print_message(text, m, "");

    for (bool compress : {false, true}) {
        zx::dns::bytes_t once;
        if (!encode(m, compress, once))
            continue;
        zx::dns::message_t again;
        try {
            zx::dns::decoder_t d(once);
            again.decode(d);
            check(d.remaining() == 0, "written back with bytes left over");
        } catch (const boost::system::system_error&) {
            check(false, "what we wrote does not decode");
        }
        zx::dns::bytes_t twice;
        check(encode(again, compress, twice), "a decoded re-encoding cannot be written");
        check(once == twice, "encoding is not stable");
    }

    // The transport's path: the same bytes as an answer to a query.
    auto query = zx::dns::client::query_t::create("fuzz.example", zx::dns::rtype::a, zx::dns::rclass::in, 0);
    boost::system::error_code ec;
    query->set_answer(input, ec);
    zx::dns::client::for_each_answer(query, [](const zx::dns::rrecord_t&, bool&) {});
    zx::dns::client::get_dname_rrecord(query);
    return 0;
}
