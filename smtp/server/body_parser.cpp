#include "smtp/server/body_parser.hpp"

#include "foundation/line_scan.hpp"

namespace ks::smtp::server {

// The body ends only at CR LF . CR LF (the first line counts as following a
// CR LF): a dot line ended by a bare LF, or one after a bare LF, is content,
// so that no other reading of the stream can find a different message end.
// A leading dot is removed after any LF, though: senders (our own client
// among them) stuff every line that follows an LF, bare or not.
body_result_t parse_body(body_parser_t& parser, const char* data, std::size_t size) noexcept
{
    using state_t = body_parser_t::state_t;
    body_result_t r;
    if (size == 0)
        return r;
    for (;;) {
        switch (parser.state) {
        case state_t::in_line: {
            // One piece runs up to the next line that starts with a dot, or to
            // the end of what has arrived: the pieces are far fewer than the lines.
            // An LF at the very end counts too: the next read may start with a dot.
            std::size_t piece = size;
            bool ends_line = false;
            bool line_start = false;
            const char* lf = ks::util::find_dot_line(data, size);
            if (!lf && data[size - 1] == '\n')
                lf = data + size - 1;
            if (lf) {
                const auto at = static_cast<std::size_t>(lf - data);
                piece = at + 1;
                ends_line = true;
                line_start = at >= 1 ? data[at - 1] == '\r' : parser.last_cr;
            }
            if (ends_line) {
                parser.state = line_start ? state_t::line_start : state_t::bare_line_start;
                parser.last_cr = false;
            } else {
                parser.last_cr = data[piece - 1] == '\r';
            }
            r.consumed = piece;
            r.content = data;
            r.size = piece;
            return r;
        }
        case state_t::line_start:
            if (data[0] == '.') {
                r.consumed = 1;
                parser.state = state_t::after_dot;
                return r;
            }
            parser.state = state_t::in_line;
            continue;
        case state_t::bare_line_start:
            parser.state = state_t::in_line;
            if (data[0] == '.') {
                r.consumed = 1;
                return r;
            }
            continue;
        case state_t::after_dot:
            if (data[0] == '\r') {
                r.consumed = 1;
                parser.state = state_t::after_dot_cr;
                return r;
            }
            parser.state = state_t::in_line;  // the leading dot stays removed
            continue;
        case state_t::after_dot_cr:
            if (data[0] == '\n') {
                r.consumed = 1;
                r.end = true;
                parser = body_parser_t{};
                return r;
            }
            parser.state = state_t::in_line;
            parser.last_cr = true;
            r.content = "\r";
            r.size = 1;
            return r;
        }
    }
}

}  // namespace ks::smtp::server
