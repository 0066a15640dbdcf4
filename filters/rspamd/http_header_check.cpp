#include "filters/rspamd/http_header_check.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

namespace ks::rspamd {

header_check_t check_header(std::string_view received)
{
    namespace http = boost::beast::http;
    // A fresh parser reads as far as the bytes go in one call, with the
    // session parser's header limit (the default); not eager, so it stops at
    // the end of the header. The body's size is the session parser's to judge.
    http::request_parser<http::empty_body> probe;
    probe.body_limit(boost::none);
    boost::system::error_code ec;
    probe.put(boost::asio::buffer(received.data(), received.size()), ec);
    header_check_t result;
    if (ec == http::error::need_more)
        return result;
    result.error = ec;
    result.complete = !ec && probe.is_header_done();
    return result;
}

}  // namespace ks::rspamd
