// The text layer under the URL parser: a decoder over a byte range in any
// character set ICU knows, and a forward iterator that decodes one code point
// at a time and knows its byte position, so the parser reads code points but
// reports byte offsets into the text it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

struct UConverter;

namespace url_parser::encoding {

// What happens at bytes that are invalid in the character set.
enum byte_policy_t : std::uint8_t {
    skip_byte = 0,      // passed one byte at a time
    skip_sequence = 1,  // passed by as many bytes as the converter consumed
    throw_error = 2,    // invalid_byte_sequence_error
};

// Both carry no text of their own; a catcher tells them apart by type.
class invalid_charset_error : public std::exception {};
class invalid_byte_sequence_error : public std::exception {};

class decoder_t {
public:
    // Throws invalid_charset_error when ICU cannot open the character set.
    decoder_t(const char* charset, byte_policy_t policy, const char* begin, const char* end);
    decoder_t(const decoder_t& other);
    decoder_t& operator=(decoder_t other) noexcept;
    ~decoder_t();

    friend void swap(decoder_t& a, decoder_t& b) noexcept;

    byte_policy_t policy() const noexcept { return policy_; }
    const char* begin() const noexcept { return begin_; }
    const char* end() const noexcept { return end_; }
    bool utf8() const noexcept { return utf8_; }

    // Decodes the code point at pos (pos < end). Returns false for an
    // invalid position; next is the position after the bytes consumed.
    bool decode_at(const char* pos, std::int32_t& code_point, const char*& next);

private:
    byte_policy_t policy_;
    const char* begin_;
    const char* end_;
    UConverter* converter_ = nullptr;
    int status_ = 0;     // UErrorCode of the last operation
    bool utf8_ = false;  // decoded inline: the converter would give the same code points, slower
};

class code_point_iterator_t {
public:
    code_point_iterator_t() = default;
    // At pos, which lies in [decoder.begin(), decoder.end()].
    code_point_iterator_t(decoder_t& decoder, const char* pos, bool auto_skip = true) noexcept
        : decoder_(&decoder), position_(pos), next_(pos), auto_skip_(auto_skip)
    {}

    static code_point_iterator_t begin(decoder_t& d) { return {d, d.begin()}; }
    static code_point_iterator_t end(decoder_t& d) { return {d, d.end()}; }

    // -1 at an invalid position or at the end.
    std::int32_t operator*()
    {
        decode();
        return state_ == 1 ? code_point_ : -1;
    }
    const char* position()
    {
        decode();
        return position_;
    }
    const char* next_position()
    {
        decode();
        return state_ == 1 ? next_ : position_;
    }
    bool invalid()
    {
        decode();
        return state_ == 2 && position_ != decoder_->end();
    }
    bool at_end()
    {
        decode();
        return position_ == decoder_->end();
    }
    code_point_iterator_t& operator++()
    {
        decode();
        if (position_ == decoder_->end())
            return *this;
        if (state_ == 2)
            skip();
        else {
            position_ = next_;
            state_ = 0;
        }
        return *this;
    }
    code_point_iterator_t operator++(int)
    {
        auto old = *this;
        ++*this;
        return old;
    }
    // Raw positions, as they stand (not decoded first).
    friend bool operator==(const code_point_iterator_t& a, const code_point_iterator_t& b) noexcept
    {
        return a.position_ == b.position_;
    }
    const char* raw_position() const noexcept { return position_; }

private:
    void decode()
    {
        if (state_ == 0)
            decode_slow();
    }
    void decode_slow();
    void skip() noexcept
    {
        if (decoder_->policy() == skip_sequence && next_ > position_)
            position_ = next_;
        else
            ++position_;
        state_ = 0;
    }

    decoder_t* decoder_ = nullptr;
    const char* position_ = nullptr;
    const char* next_ = nullptr;
    std::int32_t code_point_ = -1;
    std::uint8_t state_ = 0;  // 0 not decoded, 1 valid, 2 invalid or end
    bool auto_skip_ = true;
};

// The whole string as code points, invalid bytes dropped.
std::u32string decode(const char* charset, std::string_view bytes);
std::u32string to_lower(const std::u32string& s);
std::u32string to_upper(const std::u32string& s);

}  // namespace url_parser::encoding
