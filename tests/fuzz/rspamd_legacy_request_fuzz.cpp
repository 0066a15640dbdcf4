// Fuzz entry of the parser of the rspamd text protocol: the input fed whole
// and in chunks must give the same record or refusal (request_split.hpp).
#include "filters/rspamd/legacy_request_parser.hpp"
#include "tests/fuzz/request_split.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return ks::test::fuzz::check_request_split<ks::rspamd::legacy_request_parser_t>(
        data, size, [](const ks::rspamd::request_t& r) {
            return r.command + " " + std::to_string(r.headers.size()) + " " + std::string(r.message.view());
        });
}
