// Pull reader: the one interface through which message parts, attachments and
// files are streamed to scanners and the sandbox instead of being copied whole.
#pragma once

#include <cstddef>
#include <optional>

namespace ks::util {

template <class CharT>
class basic_reader_t {
public:
    // Copies up to n characters into buffer and returns how many. 0 means the
    // end and is final; fewer than n may come back before the end.
    virtual std::size_t read(CharT* buffer, std::size_t n) = 0;
    // The number of characters the whole stream holds, when the reader knows it.
    virtual std::optional<std::size_t> size_hint() const { return std::nullopt; }
    virtual ~basic_reader_t() = default;
};

}  // namespace ks::util
