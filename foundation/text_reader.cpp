// Character-set conversion through ICU: bytes are pulled from the source in
// fixed chunks and pushed through a UTF-16 pivot into the caller's buffer.
#include "foundation/text_reader.hpp"

#include <unicode/ucnv.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace ks::util {
namespace {

constexpr std::size_t input_size = 1024;
constexpr std::size_t pivot_size = 1024;
// ICU recognises every signature within the first five bytes.
constexpr std::size_t sniff_size = 5;
constexpr std::size_t to_utf8_chunk = 2048;
constexpr char utf8_signature[] = "\xEF\xBB\xBF";
constexpr std::size_t utf8_signature_size = sizeof utf8_signature - 1;

bool starts_with_nocase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        auto const a = static_cast<unsigned char>(text[i]);
        auto const b = static_cast<unsigned char>(prefix[i]);
        if (std::tolower(a) != std::tolower(b))
            return false;
    }
    return true;
}

bool equal_nocase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && starts_with_nocase(a, b);
}

bool is_ascii(std::string_view text)
{
    unsigned char any = 0;
    for (char c : text)
        any |= static_cast<unsigned char>(c);
    return (any & 0x80) == 0;
}

// Charsets that map every ASCII byte to itself (the UTF-8 signature cannot
// occur in ASCII text).
bool ascii_compatible(std::string_view charset)
{
    for (std::string_view name :
         {"us-ascii", "ascii", "utf-8", "utf8", "utf-8-sig", "iso-8859-1", "latin1", "iso-8859-15", "windows-1252"})
        if (equal_nocase(charset, name))
            return true;
    return false;
}

class string_view_reader_t final : public basic_reader_t<char> {
public:
    explicit string_view_reader_t(std::string_view text) : data_(text.data()), remaining_(text.size()) {}

    std::size_t read(char* buffer, std::size_t n) override
    {
        n = std::min(n, remaining_);
        if (n != 0)
            std::memcpy(buffer, data_, n);
        data_ += n;
        remaining_ -= n;
        return n;
    }

private:
    char const* data_;
    std::size_t remaining_;
};

struct converter_closer_t {
    void operator()(UConverter* c) const noexcept { ucnv_close(c); }
};
using converter_ptr_t = std::unique_ptr<UConverter, converter_closer_t>;

converter_ptr_t open_converter(char const* icu_name, char const* caller_name)
{
    UErrorCode status = U_ZERO_ERROR;
    // ICU opens its default converter for an empty name, which would make the
    // result depend on the host's locale: refuse it like any unknown charset.
    converter_ptr_t cnv(*icu_name != '\0' ? ucnv_open(icu_name, &status) : nullptr);
    if (cnv && U_SUCCESS(status))
        ucnv_setFromUCallBack(cnv.get(), UCNV_FROM_U_CALLBACK_SKIP, nullptr, nullptr, nullptr, &status);
    if (!cnv || U_FAILURE(status))
        throw text_conversion_error_t(std::string("Invalid or unsupported charset: ") + caller_name);
    return cnv;
}

// A charset no converter knows ("unknown-8bit", "x-user-defined", an empty
// name) is read as UTF-8 when lenient: ASCII and UTF-8 text stay whole and
// every other byte becomes U+FFFD, so words and URLs are still found.
converter_ptr_t open_source_converter(char const* charset, bool lenient)
{
    char const* const icu_name = equal_nocase(charset, "utf-8-sig") ? "UTF-8" : charset;
    if (!lenient)
        return open_converter(icu_name, charset);
    try {
        return open_converter(icu_name, charset);
    } catch (text_conversion_error_t const&) {
        return open_converter("UTF-8", "UTF-8");
    }
}

// Source is an owned std::unique_ptr of a reader or a plain pointer to a
// string_view_reader_t; either is reset to null once it reports its end.
template <class Source>
class text_reader_t final : public basic_reader_t<char> {
public:
    text_reader_t(Source source, char const* charset, bool lenient)
        : source_(std::move(source)),
          source_cnv_(open_source_converter(charset, lenient)),
          target_cnv_(open_converter("UTF-8", "UTF-8")),
          check_signature_(starts_with_nocase(charset, "utf"))
    {}

    std::size_t read(char* out, std::size_t n) override
    {
        if (n == 0)
            return 0;
        if (carry_begin_ == carry_end_ && check_signature_ && n < sizeof carry_) {
            // A signature can only be dropped whole: convert the first pass
            // into room of our own when the caller's is too small for it.
            carry_begin_ = 0;
            carry_end_ = convert(carry_, sizeof carry_);
        }
        if (carry_begin_ != carry_end_) {
            std::size_t const k = std::min(n, carry_end_ - carry_begin_);
            std::memcpy(out, carry_ + carry_begin_, k);
            carry_begin_ += k;
            return k;
        }
        return convert(out, n);
    }

private:
    std::size_t convert(char* out, std::size_t n)
    {
        bool signature = false;
        if (check_signature_) {
            check_signature_ = false;
            while (source_ && static_cast<std::size_t>(input_end_ - input_) < sniff_size) {
                std::size_t const got = source_->read(input_end_, sniff_size - (input_end_ - input_));
                if (got == 0)
                    source_ = nullptr;
                input_end_ += got;
            }
            UErrorCode status = U_ZERO_ERROR;
            int32_t length = 0;
            char const* name =
                ucnv_detectUnicodeSignature(input_, static_cast<int32_t>(input_end_ - input_), &length, &status);
            signature = name != nullptr && U_SUCCESS(status) && converter_passes_signature();
        }

        char* target = out;
        char* const limit = out + n;
        bool first_pass = true;
        while (target < limit && !flushed_) {
            if (input_cursor_ == input_end_ && source_) {
                input_cursor_ = input_end_ = input_;
                std::size_t const got = source_->read(input_, input_size);
                if (got == 0)
                    source_ = nullptr;
                input_end_ = input_ + got;
            }
            bool const flush = !source_;
            UErrorCode status = U_ZERO_ERROR;
            ucnv_convertEx(target_cnv_.get(), source_cnv_.get(), &target, limit, &input_cursor_, input_end_, pivot_,
                           &pivot_source_, &pivot_target_, pivot_ + pivot_size, false, flush, &status);
            bool const overflow = status == U_BUFFER_OVERFLOW_ERROR;
            if (!overflow && U_FAILURE(status))
                throw text_conversion_error_t(std::string("cannot convert to text: ") + u_errorName(status));
            if (!overflow && flush)
                flushed_ = true;

            bool stripped = false;
            if (first_pass && signature) {
                // Converters that consume the signature themselves (UTF-16
                // without a byte order) leave nothing to strip.
                std::size_t const produced = target - out;
                if (produced >= utf8_signature_size && std::memcmp(out, utf8_signature, utf8_signature_size) == 0) {
                    std::memmove(out, out + utf8_signature_size, produced - utf8_signature_size);
                    target -= utf8_signature_size;
                    stripped = true;
                }
            }
            first_pass = false;
            if (overflow && !stripped)
                break;
        }
        return static_cast<std::size_t>(target - out);
    }

    // Whether the source converter turns the leading signature into U+FEFF.
    // "UTF-16" and "UTF-32" without a byte order consume it themselves; then
    // a U+FEFF at the start of the output is content and must stay.
    bool converter_passes_signature() const
    {
        UErrorCode status = U_ZERO_ERROR;
        converter_ptr_t probe(ucnv_clone(source_cnv_.get(), &status));
        if (!probe || U_FAILURE(status))
            return false;
        UChar out[sniff_size];
        int32_t offsets[sniff_size];
        UChar* target = out;
        char const* source = input_;
        ucnv_toUnicode(probe.get(), &target, out + sniff_size, &source, input_end_, offsets, true, &status);
        return target != out && out[0] == 0xFEFF && offsets[0] == 0;
    }

    Source source_;
    char input_[input_size];
    UChar pivot_[pivot_size];
    char const* input_cursor_ = input_;
    char* input_end_ = input_;
    converter_ptr_t source_cnv_;
    converter_ptr_t target_cnv_;
    UChar* pivot_source_ = pivot_;
    UChar* pivot_target_ = pivot_;
    bool check_signature_;
    // Set once a flushing conversion has emptied the converters.
    bool flushed_ = false;
    char carry_[16];
    std::size_t carry_begin_ = 0;
    std::size_t carry_end_ = 0;
};

}  // namespace

std::unique_ptr<basic_reader_t<char>> make_text_reader(std::unique_ptr<basic_reader_t<char>> source,
                                                       char const* charset)
{
    return std::make_unique<text_reader_t<std::unique_ptr<basic_reader_t<char>>>>(std::move(source), charset, false);
}

std::unique_ptr<basic_reader_t<char>> make_text_reader(std::unique_ptr<basic_reader_t<char>> source,
                                                       std::string const& charset)
{
    return make_text_reader(std::move(source), charset.c_str());
}

std::unique_ptr<basic_reader_t<char>> make_lenient_text_reader(std::unique_ptr<basic_reader_t<char>> source,
                                                               std::string const& charset)
{
    return std::make_unique<text_reader_t<std::unique_ptr<basic_reader_t<char>>>>(std::move(source), charset.c_str(),
                                                                                  true);
}

namespace {

std::string convert_whole(std::string_view text, char const* charset, bool lenient)
{
    // Most mail text is plain ASCII in an ASCII-compatible charset: ICU would
    // hand back the same bytes through two converters and a pivot.
    if (charset != nullptr && is_ascii(text) && ascii_compatible(charset))
        return std::string(text);
    string_view_reader_t source(text);
    auto reader = std::make_unique<text_reader_t<string_view_reader_t*>>(&source, charset, lenient);
    std::string result;
    char chunk[to_utf8_chunk];
    while (std::size_t const got = reader->read(chunk, sizeof chunk))
        result.append(chunk, got);
    return result;
}

}  // namespace

std::string to_utf8(std::string_view text, char const* charset)
{
    return convert_whole(text, charset, false);
}

std::string to_utf8(std::string_view text, std::string const& charset)
{
    return to_utf8(text, charset.c_str());
}

std::string to_utf8_lenient(std::string_view text, std::string const& charset)
{
    return convert_whole(text, charset.c_str(), true);
}

void trim_left(std::string_view& view, char const* set)
{
    if (set == nullptr)
        return;
    view.remove_prefix(std::min(view.find_first_not_of(set), view.size()));
}

}  // namespace ks::util
