/*
 * Decodes bytes in a named charset into code points one at a time, on top of an ICU converter. A
 * decoder_t owns its converter but only points at the bytes, which must outlive it;
 * code_point_iterator_t walks those bytes by calling decode_at and applies the policy for bad
 * sequences. decode runs such an iterator over a whole text, and the case functions work on its
 * result.
 */
#include "clients/url_parser/encoding.hpp"

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

namespace url_parser::encoding {

namespace {

// Negative values come from U8_NEXT on ill-formed input. A genuine U+FFFD in the text is refused
// too, as it cannot be told from a substitution.
bool usable(std::int32_t c) noexcept
{
    // U+FFFD is what ICU substitutes for an illegal sequence.
    return c >= 0 && c != 0xFFFD && c != 0xFFFE && c != 0xFFFF;
}

}  // namespace

decoder_t::decoder_t(const char* charset, byte_policy_t policy, const char* begin, const char* end)
    : policy_(policy), begin_(begin), end_(end)
{
    UErrorCode status = U_ZERO_ERROR;
    converter_ = ucnv_open(charset, &status);
    status_ = status;
    if (U_FAILURE(status) || !converter_)
        throw invalid_charset_error();
    UErrorCode name_status = U_ZERO_ERROR;
    const char* name = ucnv_getName(converter_, &name_status);
    // The test uses ICU's canonical name, so an alias such as utf8 also takes the faster UTF-8
    // path in decode_at.
    utf8_ = U_SUCCESS(name_status) && name && std::strcmp(name, "UTF-8") == 0;
}

decoder_t::decoder_t(const decoder_t& other)
    : policy_(other.policy_), begin_(other.begin_), end_(other.end_), status_(other.status_), utf8_(other.utf8_)
{
    UErrorCode status = U_ZERO_ERROR;
    // Each copy needs its own converter, because the destructor closes it and a shared pointer
    // would be closed twice.
    converter_ = ucnv_clone(other.converter_, &status);
    if (U_FAILURE(status) || !converter_)
        throw invalid_charset_error();
}

// The argument is already a copy, so a failing clone throws before this object changes; the swap
// then hands the old converter to the argument, which closes it.
decoder_t& decoder_t::operator=(decoder_t other) noexcept
{
    swap(*this, other);
    return *this;
}

decoder_t::~decoder_t()
{
    if (converter_)
        ucnv_close(converter_);
}

void swap(decoder_t& a, decoder_t& b) noexcept
{
    std::swap(a.policy_, b.policy_);
    std::swap(a.begin_, b.begin_);
    std::swap(a.end_, b.end_);
    std::swap(a.converter_, b.converter_);
    std::swap(a.status_, b.status_);
    std::swap(a.utf8_, b.utf8_);
}

// pos must lie before the end, since its byte is read unchecked. On failure next is still set, so
// the caller can tell how far the decoder read.
bool decoder_t::decode_at(const char* pos, std::int32_t& code_point, const char*& next)
{
    if (utf8_) {
        const auto c = static_cast<unsigned char>(*pos);
        if (c < 0x80) {
            code_point = c;
            next = pos + 1;
            return true;
        }
        // U8_NEXT indexes with 32 bits, so a longer remainder is capped; the count starts afresh
        // at each pos.
        const std::int32_t length = static_cast<std::int32_t>(std::min<std::ptrdiff_t>(end_ - pos, INT32_MAX));
        std::int32_t i = 0;
        UChar32 value;
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(pos), i, length, value);
        next = pos + i;
        code_point = value;
        return usable(value);
    }
    UErrorCode status = U_ZERO_ERROR;
    const char* source = pos;
    const UChar32 value = ucnv_getNextUChar(converter_, &source, end_, &status);
    status_ = status;
    next = source;
    code_point = value;
    const bool ok = U_SUCCESS(status) || status == U_INDEX_OUTOFBOUNDS_ERROR;
    return ok && usable(value);
}

void code_point_iterator_t::decode_slow()
{
    // State 0 means not decoded yet, 1 a code point is ready, 2 the end or a bad sequence. After
    // skip() the loop goes round again only if the state is back at 0.
    while (state_ == 0) {
        if (position_ == decoder_->end()) {
            state_ = 2;
            next_ = position_;
            return;
        }
        if (decoder_->decode_at(position_, code_point_, next_)) {
            state_ = 1;
            return;
        }
        // Thrown while the state is still 0, so another call meets the same bytes again.
        if (decoder_->policy() == throw_error)
            throw invalid_byte_sequence_error();
        state_ = 2;
        if (!auto_skip_)
            return;
        skip();
    }
}

std::u32string decode(const char* charset, std::string_view bytes)
{
    // An unknown charset throws from this constructor. The decoder must outlive the iterator,
    // which reads through it.
    decoder_t decoder(charset, skip_byte, bytes.data(), bytes.data() + bytes.size());
    std::u32string out;
    for (auto it = code_point_iterator_t::begin(decoder); !it.at_end(); ++it)
        out.push_back(static_cast<char32_t>(*it));
    return out;
}

std::u32string to_lower(const std::u32string& s)
{
    std::u32string out(s);
    for (auto& c : out)
        c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
    return out;
}

// Maps one code point to one, so length and positions are kept: ß stays ß and does not become SS.
std::u32string to_upper(const std::u32string& s)
{
    std::u32string out(s);
    for (auto& c : out)
        c = static_cast<char32_t>(u_toupper(static_cast<UChar32>(c)));
    return out;
}

}  // namespace url_parser::encoding
