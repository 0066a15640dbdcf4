// The header of an HTTP request, judged as it arrives. Once a read ends
// inside the header, the HTTP parser waits for the whole header before it
// looks at it again, so a bad byte in a header that never completes would be
// refused when the bytes came in one read and end as "partial message" when
// they came in several. The session therefore keeps the header's bytes until
// it is complete, checking all that has come after each read, and hands the
// parser the whole header at once.
#pragma once

#include <boost/system/error_code.hpp>

#include <string_view>

namespace ks::rspamd {

struct header_check_t {
    bool complete = false;
    // The parser's refusal of the bytes so far; none while they are a valid
    // beginning of a header.
    boost::system::error_code error;
    bool need_more() const noexcept { return !complete && !error; }
};

header_check_t check_header(std::string_view received);

}  // namespace ks::rspamd
