// Fuzz entry of the spamd request parser: the input fed whole and in chunks
// must give the same record or refusal (request_split.hpp).
#include "filters/spamd/request_parser.hpp"
#include "tests/fuzz/request_split.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return ks::test::fuzz::check_request_split<ks::spamd::request_parser_t>(
        data, size, [](const ks::spamd::request_t& r) {
            return std::to_string(r.command) + " " + std::to_string(r.version) + " " +
                   std::to_string(r.headers.size()) + " " + std::string(r.message.view());
        });
}
