// A scan that SMTP message framing needs at every byte of a body: where the
// next line starts with a dot. The receiving session ends the body or
// removes a stuffed dot there; the sending client stuffs one.
#pragma once

#include <cstddef>

namespace ks::util {

// The first LF in [data, data + size) that the next byte, also in the range,
// follows with a dot; null when there is none. Sixteen bytes a step: a
// message body is mostly short lines, and a call per line costs more than
// the bytes do.
const char* find_dot_line(const char* data, std::size_t size) noexcept;

}  // namespace ks::util
