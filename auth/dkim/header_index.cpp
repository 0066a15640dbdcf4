/*
 * Scans a message once, notes where each complete header field lies and finds where the body
 * begins. Fields are stored as offsets under their names, compared without regard to case, and
 * several fields of one name stay in message order. The text is not copied: name, value and the
 * body are views into the caller's buffer, which must outlive their use. Lookups go through
 * fields, whose entries are then handed to name or value.
 */
#include "auth/dkim/header_index.hpp"

namespace ks::dkim {
namespace {

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

unsigned char upper(char c)
{
    // Only ASCII letters are folded, independent of the locale.
    const auto u = static_cast<unsigned char>(c);
    return u >= 'a' && u <= 'z' ? static_cast<unsigned char>(u - 'a' + 'A') : u;
}

}  // namespace

bool header_index_t::less_t::operator()(std::string_view a, std::string_view b) const noexcept
{
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = upper(a[i]), y = upper(b[i]);
        if (x != y)
            return x < y;
    }
    // With an equal beginning the shorter name sorts first, and names that differ only in case
    // compare as equal, so they share one entry.
    return a.size() < b.size();
}

header_index_t::header_index_t(const char* data, std::size_t size) : data_(data), size_(size)
{
    std::size_t p = 0;
    // Skips at most one line end, the empty line between header and body, so further empty lines
    // belong to the body.
    auto body_from = [&](std::size_t at) {
        if (at < size && data[at] == '\r')
            ++at;
        if (at < size && data[at] == '\n')
            ++at;
        body_ = std::string_view(data + at, size - at);
    };
    while (true) {
        const std::size_t start = p;
        // Reached only for empty input, since the scan returns below when a field runs up to the
        // end of the data.
        if (p >= size) {
            body_from(start);
            return;
        }
        // Name: printable bytes other than ":".
        while (p < size && data[p] >= 0x21 && data[p] <= 0x7e && data[p] != ':')
            ++p;
        // No name byte was read. A line end here is the empty line that closes the header; another
        // byte starts a line that is passed over without being indexed.
        if (p == start) {
            if (data[p] == '\n' || (data[p] == '\r' && p + 1 < size && data[p + 1] == '\n')) {
                body_from(start);
                return;
            }
        }
        std::size_t colon = std::string_view::npos;
        if (p > start) {
            // Whitespace between name and colon is accepted; trim takes it off the name later.
            while (p < size && (data[p] == ' ' || data[p] == '\t'))
                ++p;
            if (p < size && data[p] == ':')
                colon = p++;
        }
        // Value lines, with folded continuations.
        bool complete = false;
        while (p < size) {
            const char c = data[p];
            if (c == '\r') {
                p += 1;
                if (p >= size)
                    break;
                const char next = data[p++];
                // A CR with another byte after it is content, and both bytes have been passed.
                if (next != '\n')
                    continue;
            } else if (c == '\n') {
                ++p;
            } else {
                ++p;
                continue;
            }
            // Line end: a space or tab folds, anything else ends the field.
            if (p < size && (data[p] == ' ' || data[p] == '\t'))
                continue;
            // A line end on the last byte does not complete the field. "A: b" and CR LF alone give
            // no field; with one more CR LF they give a field and an empty body.
            complete = p < size;
            break;
        }
        if (!complete) {
            // The header never ended: the unfinished field is not indexed.
            body_from(start);
            return;
        }
        if (colon != std::string_view::npos) {
            // The length includes the line end. For "A: b" and CR LF at the start of the data this
            // is start 0, length 6, colon 1.
            const field_t f{start, p - start, colon};
            fields_[trim(std::string_view(data + start, colon - start))].push_back(f);
        }
    }
}

const std::vector<header_index_t::field_t>& header_index_t::fields(std::string_view name) const
{
    // One shared empty list, so that an unknown name can return a reference too.
    static const std::vector<field_t> none;
    auto it = fields_.find(name);
    return it == fields_.end() ? none : it->second;
}

std::string_view header_index_t::name(const field_t& f) const
{
    return trim(std::string_view(data_ + f.start, f.colon - f.start));
}

std::string_view header_index_t::value(const field_t& f) const
{
    // trim takes only spaces and tabs, so the value keeps its closing line end and the folds
    // inside it: the field above gives "b" and CR LF.
    return trim(std::string_view(data_ + f.colon + 1, f.start + f.length - f.colon - 1));
}

}  // namespace ks::dkim
