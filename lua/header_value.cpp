/*
 * Turns a value into text that can be stored as one header field. A first scan over the bytes
 * decides whether the value can be returned untouched. If not, it is unfolded, run through GMime's
 * encoder and, only when a line was too long, folded again with the field name in front. A null
 * result from GMime becomes a std::runtime_error.
 */
#include "lua/header_value.hpp"

#include <gmime/gmime.h>

#include <cstddef>
#include <stdexcept>

namespace ks::lua::kestrad {

std::string encode_header_value(std::string_view name, std::string_view value)
{
    constexpr std::size_t max_line = 998;  // RFC 5322 2.1.1, counted with the line feed
    // The name, colon and space share the first line with the value: a 7-byte name starts the
    // count at 9, which leaves 989 bytes for a value without breaks.
    std::size_t column = name.size() + 2;
    bool overlong = false;
    bool ascii = true;
    bool bad_break = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        ++column;
        if (c & 0x80)
            ascii = false;
        if (c == '\r' && (i + 1 >= value.size() || value[i + 1] != '\n'))
            bad_break = true;
        if (c == '\n') {
            // A line break is only a fold when white space continues the field.
            if (i + 1 >= value.size() || (value[i + 1] != ' ' && value[i + 1] != '\t'))
                bad_break = true;
            if (column > max_line)
                overlong = true;
            column = 0;
        }
    }
    // The last line has no line feed to trigger the check inside the loop, so it is measured here.
    if (column > max_line)
        overlong = true;
    if (ascii && !overlong && !bad_break)
        return std::string(value);

    // Unfold: every run of CR and LF becomes one space, so no break survives.
    std::string unfolded;
    unfolded.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\r' || value[i] == '\n') {
            while (i + 1 < value.size() && (value[i + 1] == '\r' || value[i + 1] == '\n'))
                ++i;
            // White space after the run already separates the words, so "a\r\n b" and "a\r\nb"
            // both become "a b".
            const bool fold = i + 1 < value.size() && (value[i + 1] == ' ' || value[i + 1] == '\t');
            if (!fold)
                unfolded.push_back(' ');
            continue;
        }
        unfolded.push_back(value[i]);
    }
    char* encoded = g_mime_utils_header_encode_text(nullptr, unfolded.c_str(), "utf-8");
    if (encoded == nullptr)
        throw std::runtime_error("Unable to RFC2047-encode header value");
    std::string result = encoded;
    g_free(encoded);
    if (overlong) {
        // GMime folds whole fields ("Name: value"); the name is taken off again.
        const std::string field = std::string(name) + ": " + result;
        char* folded = g_mime_utils_unstructured_header_fold(nullptr, nullptr, field.c_str());
        if (folded == nullptr)
            throw std::runtime_error("Unable to RFC2047-encode header value");
        std::string text = folded;
        g_free(folded);
        const std::size_t prefix = name.size() + 2;
        result = text.size() >= prefix ? text.substr(prefix) : std::string();
        // Line ends left at the end of the folded text are stripped, since the result is a bare
        // value.
        while (!result.empty() && (result.back() == '\n' || result.back() == '\r'))
            result.pop_back();
    }
    return result;
}

}  // namespace ks::lua::kestrad
