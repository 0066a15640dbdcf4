// The index of one raw message: its header fields by name (compared without
// regard to case) and the view of its body. It refers into the caller's
// bytes, which must outlive it.
#pragma once

#include <cstddef>
#include <map>
#include <string_view>
#include <vector>

namespace ks::dkim {

class header_index_t {
public:
    struct field_t {
        std::size_t start;   // the first name byte
        std::size_t length;  // up to and including the last line terminator
        std::size_t colon;
    };

    header_index_t(const char* data, std::size_t size);

    // Empty when the message has no field of that name.
    const std::vector<field_t>& fields(std::string_view name) const;
    std::string_view body() const { return body_; }
    std::string_view text(const field_t& f) const { return {data_ + f.start, f.length}; }
    // Trimmed of spaces and tabs; the value keeps its line terminator.
    std::string_view name(const field_t& f) const;
    std::string_view value(const field_t& f) const;

private:
    struct less_t {
        bool operator()(std::string_view a, std::string_view b) const noexcept;
    };
    const char* data_;
    std::size_t size_;
    std::map<std::string_view, std::vector<field_t>, less_t> fields_;
    std::string_view body_;
};

}  // namespace ks::dkim
