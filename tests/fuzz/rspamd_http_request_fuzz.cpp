// Fuzz entry of the HTTP request parser over the rspamd request body (plain
// or zstd, any framing), fed as the session feeds it (the header whole once
// it has come, checked after every read): fed whole and in chunks (the first
// byte picks their size) it must give the same request or the same refusal.
#include "filters/rspamd/http_body.hpp"
#include "filters/rspamd/http_header_check.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

namespace http = boost::beast::http;

std::string outcome(const char* data, std::size_t size, std::size_t chunk)
{
    static const std::string id = "fuzz";
    http::request_parser<ks::rspamd::http_body_t> parser(std::piecewise_construct,
                                                         std::forward_as_tuple(&id, zx::util::scoped_fd_t()));
    parser.body_limit(1 << 20);
    parser.eager(true);
    std::string pending;
    boost::system::error_code ec;
    // As the session does: the header's bytes are kept until they make a
    // whole header or are refused, then the parser gets them at once.
    std::size_t at = 0;
    while (at < size) {
        const std::size_t n = std::min(chunk, size - at);
        pending.append(data + at, n);
        at += n;
        const auto header = ks::rspamd::check_header(pending);
        if (header.error)
            return "error " + header.error.message() + " " + parser.get().body().finish_error();
        if (header.complete)
            break;
    }
    for (bool first = true; (first || at < size) && !parser.is_done(); first = false) {
        if (!first) {
            const std::size_t n = std::min(chunk, size - at);
            pending.append(data + at, n);
            at += n;
        }
        for (;;) {
            const std::size_t used = parser.put(boost::asio::buffer(pending), ec);
            pending.erase(0, used);
            if (ec == http::error::need_more) {
                ec = {};
                break;
            }
            if (ec)
                return "error " + ec.message() + " " + parser.get().body().finish_error();
            if (parser.is_done() || used == 0)
                break;
        }
    }
    if (!parser.is_done()) {
        parser.put_eof(ec);
        if (ec)
            return "error " + ec.message();
    }
    auto& message = parser.get();
    return "ok " + std::string(message.target()) + " " + std::string(message.body().take_message().view());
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
    if (whole != pieces) {
        std::fprintf(stderr, "split changed the outcome:\n%s\n%s\n", whole.c_str(), pieces.c_str());
        std::abort();
    }
    return 0;
}
