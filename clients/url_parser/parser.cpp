/*
 * Searches text for URLs by pairing cheap scans with a full parse. One scan proposes places where
 * a scheme stands before "://", the other places where a bare dotted host may begin; the main loop
 * takes the earlier, parses there by recursive descent, and moves on from where the parse stopped.
 * The grammar methods share one iterator passed by reference, and an alternative that fails puts
 * it back so that the next can try the same place. A match is filled in along the way as byte
 * offsets into the text. The public functions check the size first and differ only in what their
 * callback does with a match.
 */
#include "clients/url_parser/parser.hpp"

#include <unicode/ucnv.h>

#include <cstring>
#include <limits>
#include <stdexcept>

namespace url_parser {

namespace {

using iter = encoding::code_point_iterator_t;

// The iterator's -1 lies outside the ranges and lists of this predicate and those below, so a loop
// that tests a character also stops at the end without a check of its own.
constexpr bool is_alpha(std::int32_t c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_digit(std::int32_t c) noexcept
{
    return c >= '0' && c <= '9';
}
constexpr bool is_alnum(std::int32_t c) noexcept
{
    return is_alpha(c) || is_digit(c);
}
constexpr bool is_hex(std::int32_t c) noexcept
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The caller must have checked is_hex: whatever is neither a digit nor a to f is taken for A to F.
// 'F' gives 70 - 65 + 10 = 15.
constexpr int hex_value(std::int32_t c) noexcept
{
    return is_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
}
constexpr bool is_subdelim(std::int32_t c) noexcept
{
    switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
        return true;
    default:
        return false;
    }
}
// RFC 3987 ucschar.
constexpr bool is_ucschar(std::int32_t c) noexcept
{
    if (c < 0xA0)
        return false;
    if (c <= 0xD7FF)
        return true;
    // The gap between the two ranges, U+FDD0 to U+FDEF, holds noncharacters.
    if ((c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFEF))
        return true;
    // The last two code points of a plane are noncharacters: 0x1FFFE masks to 0xFFFE and is
    // refused, while 0x1FFFD is accepted.
    if (c >= 0x10000 && c <= 0xDFFFF)
        return (c & 0xFFFF) <= 0xFFFD;
    return c >= 0xE1000 && c <= 0xEFFFD;
}
constexpr bool is_iprivate(std::int32_t c) noexcept
{
    return (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xF0000 && c <= 0xFFFFD) || (c >= 0x100000 && c <= 0x10FFFD);
}
constexpr bool is_iunreserved(std::int32_t c) noexcept
{
    return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || is_ucschar(c);
}
// "." and the ideographic, full-width and half-width full stops.
constexpr bool is_label_dot(std::int32_t c) noexcept
{
    return c == '.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61;
}
// Characters RFC 2396 called unwise; mail text carries them in paths.
constexpr bool is_unwise(std::int32_t c) noexcept
{
    switch (c) {
    case '{':
    case '}':
    case '|':
    case '\\':
    case '^':
    case '~':
    case '[':
    case ']':
    case '`':
        return true;
    default:
        return false;
    }
}
constexpr bool is_path_char(std::int32_t c) noexcept
{
    return is_unwise(c) || is_iunreserved(c) || is_subdelim(c) || c == ':' || c == '@';
}
constexpr bool is_label_char(std::int32_t c) noexcept
{
    return is_alnum(c) || c == '-' || c == '_' || is_ucschar(c);
}

// The converter of percent-encoded UTF-8; ICU converters are not safe for
// concurrent use, so each thread that searches has its own.
class pct_converter_t {
public:
    // A failed open leaves the pointer null instead of throwing; get() reports it when the
    // converter is first needed, so texts without multi-byte escapes do not depend on it.
    pct_converter_t()
    {
        UErrorCode status = U_ZERO_ERROR;
        converter_ = ucnv_open("utf-8", &status);
        if (U_FAILURE(status)) {
            converter_ = nullptr;
            return;
        }
        // An illegal sequence is an error here, not a substituted U+FFFD.
        ucnv_setToUCallBack(converter_, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    }
    ~pct_converter_t()
    {
        if (converter_)
            ucnv_close(converter_);
    }
    UConverter* get()
    {
        if (!converter_)
            throw std::runtime_error("UTF-8 charset is not available to ICU");
        return converter_;
    }

private:
    UConverter* converter_ = nullptr;
};

// Built on a thread's first call and closed when that thread ends. The pointer is owned by the
// thread-local object, so callers must neither close it nor hand it to another thread.
UConverter* pct_converter()
{
    static thread_local pct_converter_t converter;
    return converter.get();
}

// Reads through a copy, so the caller's iterator neither moves nor gains decoded state.
std::int32_t peek(const iter& it)
{
    iter copy = it;
    return *copy;
}

// Moves only on a match, which lets callers chain calls with && and restore a saved iterator if a
// later one fails.
bool eat(iter& it, std::int32_t c)
{
    if (peek(it) != c)
        return false;
    ++it;
    return true;
}

// Holds pointers into the text and copies none of it, so the text must outlive the search.
// Iterators point to decoder_, so the object must also stay where it is while they are in use.
class parser_t {
public:
    parser_t(const options_t& options, const char* charset, std::string_view text)
        : options_(options),
          decoder_(charset, static_cast<encoding::byte_policy_t>(options.byte_policy), text.data(),
                   text.data() + text.size()),
          base_(text.data()),
          end_(text.data() + text.size())
    {}

    // Merges two ordered streams of candidates: a is the next scheme start, b the next bare host,
    // and end_ means none is left. Matches come out in text order without overlap, because a scan
    // that lies behind the end of the last parse is restarted there.
    template <typename Emit>
    void run(Emit emit)
    {
        const bool scheme_required = options_.flags & options_t::scheme_required;
        const char* a = scan_a(base_);
        const char* b = scheme_required ? end_ : scan_b(base_);
        while (true) {
            // A tie goes to the scheme, so that a full URL is not cut down to a bare host that
            // begins at the same byte.
            const bool take_a = a <= b;
            const char* candidate = take_a ? a : b;
            if (candidate >= end_)
                return;
            iter it(decoder_, candidate);
            url_match_t m;
            const bool ok = take_a ? uri(it, m) : bare_host(it, m);
            if (it.raw_position() == candidate)
                ++it;
            const char* cursor = it.raw_position();
            // A scan result at or beyond the cursor is still good and is kept, which saves
            // searching the same stretch again.
            if (a < cursor)
                a = scan_a(cursor);
            if (!scheme_required && b < cursor)
                b = scan_b(cursor);
            if (ok && !emit(m))
                return;
        }
    }

private:
    std::uint32_t begin_off(const iter& it)
    {
        iter copy = it;
        return static_cast<std::uint32_t>(copy.position() - base_);
    }
    std::uint32_t end_off(const iter& it) const { return static_cast<std::uint32_t>(it.raw_position() - base_); }
    // The start is decoded first while the end is taken raw, so the start can come out beyond the
    // end; it is then pulled back to give an empty span, never a negative length.
    url_match_t::span_t span(const iter& from, const iter& to)
    {
        const std::uint32_t e = end_off(to);
        const std::uint32_t b = begin_off(from);
        return {b < e ? b : e, e};
    }

    // Scheme candidate: the start of a run of ASCII letters and digits that "://" follows.
    const char* scan_a(const char* from)
    {
        // The "://" of this run is already known, so a start that failed inside it needs no new
        // search; otherwise a long run of digits would cost a full scan per character.
        if (from < a_colon_ && from >= a_run_) {
            // Inside the run found last time: the run now starts here.
            iter it(decoder_, from);
            return it.position();
        }
        // Under throw_error the text has to be decoded, since a byte search would pass over
        // invalid bytes without raising the error.
        if (decoder_.utf8() && decoder_.policy() != encoding::throw_error)
            return scan_a_utf8(from);
        return scan_a_slow(from);
    }

    const char* scan_a_slow(const char* from)
    {
        iter it(decoder_, from);
        iter run;
        bool in_run = false;
        while (true) {
            const std::int32_t c = *it;
            if (c < 0)
                return end_;
            if (is_alnum(c)) {
                if (!in_run) {
                    run = it;
                    in_run = true;
                }
                ++it;
                continue;
            }
            // Look ahead with a second iterator, so that when "//" does not follow, the scan goes
            // on from the character right after the colon.
            if (in_run && c == ':') {
                iter n = it;
                ++n;
                if (*n == '/') {
                    ++n;
                    if (*n == '/') {
                        // Remember both ends of the run for the shortcut in scan_a.
                        a_run_ = run.position();
                        a_colon_ = it.position();
                        return a_run_;
                    }
                }
            }
            in_run = false;
            ++it;
        }
    }

    // UTF-8 never holds ASCII bytes inside a multi-byte character, so "://"
    // and the run before it can be found on the bytes; only a non-ASCII byte
    // right before the run (perhaps an invalid byte, which would not end the
    // run) sends us the slow way.
    const char* scan_a_utf8(const char* from)
    {
        const char* p = from;
        while (true) {
            const void* hit = memmem(p, static_cast<std::size_t>(end_ - p), "://", 3);
            if (!hit)
                return end_;
            const char* colon = static_cast<const char*>(hit);
            const char* run = colon;
            // The walk back stops at from, so text already consumed by an earlier parse is not
            // drawn into a new candidate.
            while (run > from && is_alnum(static_cast<unsigned char>(run[-1])))
                --run;
            if (run > from && static_cast<unsigned char>(run[-1]) >= 0x80)
                return scan_a_slow(from);
            if (run < colon) {
                a_run_ = run;
                a_colon_ = colon;
                return run;
            }
            // No letter or digit stands before this "://", so look for the next one.
            p = colon + 1;
        }
    }

    // Bare-host candidate: a run of label characters with a label dot seen.
    const char* scan_b(const char* from)
    {
        iter it(decoder_, from);
        const char* x = nullptr;
        const char* y = nullptr;
        const char* y_next = nullptr;
        while (true) {
            const std::int32_t c = *it;
            if (c < 0)
                return end_;
            const char* p = it.position();
            // Dots must be tested first, because U+3002, U+FF0E and U+FF61 also count as ucschar
            // and would otherwise pass for label characters.
            if (is_label_dot(c)) {
                if (!y) {
                    y = p;
                    y_next = it.next_position();
                } else if (p == y_next) {
                    x = y = nullptr;
                }
            } else if (is_alnum(c) || is_ucschar(c)) {
                if (!x)
                    x = p;
                else if (y)
                    return x;
            } else {
                x = y = nullptr;
            }
            ++it;
        }
    }

    // "%" HEXDIG HEXDIG, with the continuation triplets of a UTF-8 lead byte.
    bool pct(iter& it, std::int32_t& out)
    {
        iter start = it;
        auto triplet = [&](unsigned char& byte) {
            if (!eat(it, '%'))
                return false;
            const std::int32_t h = peek(it);
            if (!is_hex(h))
                return false;
            ++it;
            const std::int32_t l = peek(it);
            if (!is_hex(l))
                return false;
            ++it;
            byte = static_cast<unsigned char>(hex_value(h) * 16 + hex_value(l));
            return true;
        };
        unsigned char bytes[4] = {0, 0, 0, 0};
        if (!triplet(bytes[0])) {
            it = start;
            return false;
        }
        if (bytes[0] < 0x80) {
            out = bytes[0];
            return true;
        }
        // The lead byte fixes how many triplets must follow. A continuation byte such as 0x80, or
        // 0xF8 and above, cannot lead and is refused.
        int extra;
        if ((bytes[0] & 0xE0) == 0xC0)
            extra = 1;
        else if ((bytes[0] & 0xF0) == 0xE0)
            extra = 2;
        else if ((bytes[0] & 0xF8) == 0xF0)
            extra = 3;
        else {
            it = start;
            return false;
        }
        for (int i = 1; i <= extra; ++i)
            if (!triplet(bytes[i])) {
                it = start;
                return false;
            }
        UConverter* converter = pct_converter();
        // The converter is reused between calls, so state left by an earlier failed sequence must
        // be cleared first.
        ucnv_resetToUnicode(converter);
        UErrorCode status = U_ZERO_ERROR;
        const char* source = reinterpret_cast<const char*>(bytes);
        const char* limit = source + 1 + extra;
        const UChar32 c = ucnv_getNextUChar(converter, &source, limit, &status);
        // The lead byte gave only the length; ICU rejects bad continuation bytes, overlong forms
        // and surrogates, and the source check makes sure that the one character used up all the
        // bytes.
        if (U_FAILURE(status) || source != limit) {
            it = start;
            return false;
        }
        out = c;
        return true;
    }

    // A character, or the character a percent-encoding stands for; U+0000 at the end.
    std::int32_t char_or_pct(iter& it)
    {
        // A "%" that starts no valid escape is consumed and returned as itself. The 0 returned at
        // the end matches no digit, dot or letter test, so callers need no separate end check.
        const std::int32_t c = peek(it);
        if (c == '%') {
            std::int32_t v;
            if (pct(it, v))
                return v;
        }
        if (c < 0)
            return 0;
        ++it;
        return c;
    }

    // Reads a number in C notation: decimal, octal after "0", hexadecimal after "0x"; digits may
    // be percent-encoded. "017" is read as 0, then 1 and 7 in base 8, which gives 15. When the
    // first character is no digit, the iterator is restored.
    bool number(iter& it, std::uint64_t limit, std::uint64_t& value)
    {
        iter start = it;
        const std::int32_t first = char_or_pct(it);
        if (!is_digit(first)) {
            it = start;
            return false;
        }
        unsigned base = 10;
        value = 0;
        if (first == '0') {
            iter after_zero = it;
            const std::int32_t n = char_or_pct(it);
            if (n == 'x' || n == 'X') {
                base = 16;
            } else if (n >= '0' && n <= '7') {
                it = after_zero;
                base = 8;
            } else {
                // A lone zero, or one followed by something other than an octal digit or "x", is
                // the whole number.
                it = after_zero;
                return true;
            }
        } else {
            value = static_cast<std::uint64_t>(first - '0');
        }
        while (true) {
            iter save = it;
            const std::int32_t d = char_or_pct(it);
            int dv = -1;
            if (base == 16 && is_hex(d))
                dv = hex_value(d);
            else if (base == 10 && is_digit(d))
                dv = d - '0';
            else if (base == 8 && d >= '0' && d <= '7')
                dv = d - '0';
            // The limit is exclusive, and a digit that would reach it is left unread rather than
            // failing the number: with limit 256, "300" yields 30 and leaves the last "0". Limits
            // here go up to 2^32, so the product cannot overflow 64 bits.
            if (dv < 0 || value * base + static_cast<unsigned>(dv) >= limit) {
                it = save;
                break;
            }
            value = value * base + static_cast<unsigned>(dv);
        }
        return true;
    }

    bool separator(iter& it)
    {
        iter save = it;
        if (is_label_dot(char_or_pct(it)))
            return true;
        it = save;
        return false;
    }

    // Strict form wants exactly four parts below 256. Lenient form takes one to four parts, as in
    // "127.1", and then looks at what follows before it accepts.
    bool ipv4(iter& it, bool lenient)
    {
        iter start = it;
        std::uint64_t v;
        if (!lenient) {
            for (int i = 0; i < 4; ++i)
                if ((i > 0 && !separator(it)) || !number(it, 256, v)) {
                    it = start;
                    return false;
                }
            return true;
        }
        int parts = 0;
        for (int i = 0; i < 4; ++i) {
            iter save = it;
            if (i > 0 && !separator(it)) {
                it = save;
                break;
            }
            // A part may fill all the bytes not yet used: the limits are 2^32, 2^24, 2^16 and 2^8
            // for the first to fourth part.
            if (!number(it, std::uint64_t{1} << (32 - 8 * i), v)) {
                it = save;
                break;
            }
            ++parts;
            // A value above one byte has taken in the rest of the address, so no further part may
            // follow.
            if (v >= 256)
                break;
        }
        if (parts == 0) {
            it = start;
            return false;
        }
        // A dotted name that begins with digits is no address.
        iter look = it;
        std::int32_t c = char_or_pct(look);
        if (is_label_dot(c))
            c = char_or_pct(look);
        if (is_alnum(c) || is_ucschar(c)) {
            it = start;
            return false;
        }
        return true;
    }

    // Takes one to four hex digits; with none it has not moved, so callers need no restore for
    // that case.
    static bool h16(iter& it)
    {
        int n = 0;
        while (n < 4 && is_hex(peek(it))) {
            ++it;
            ++n;
        }
        return n > 0;
    }

    bool ipv6(iter& it)
    {
        iter start = it;
        auto fail = [&] {
            it = start;
            return false;
        };
        if (!eat(it, '['))
            return false;
        // Counts the groups before "::", each with its colon already eaten.
        int before = 0;
        bool elided = false;
        {
            iter s = it;
            if (eat(it, ':') && eat(it, ':'))
                elided = true;
            else
                it = s;
        }
        bool complete = false;
        if (!elided) {
            while (true) {
                // Six groups without "::" leave 32 bits, written as two more groups or as a dotted
                // IPv4 address. In "1:2:3:4:5:6:7:8" the loop eats "1:" to "6:", and "7:8"
                // completes the address.
                if (before == 6) {
                    iter s = it;
                    if (h16(it) && eat(it, ':') && h16(it)) {
                        complete = true;
                        break;
                    }
                    it = s;
                    if (ipv4(it, false)) {
                        complete = true;
                        break;
                    }
                    return fail();
                }
                if (!h16(it) || !eat(it, ':'))
                    return fail();
                ++before;
                // A second colon right after a group's own is the "::", and the groups after it
                // are read by the loop below.
                if (eat(it, ':')) {
                    elided = true;
                    break;
                }
            }
        }
        if (!complete) {
            int after = 0;
            while (true) {
                if (before + after >= 7) {
                    if (after == 0)
                        break;
                    return fail();
                }
                if (ipv4(it, false))
                    break;
                // Nothing after "::" is fine, as in "[::]", but once a group and its colon have
                // been read another group must follow, so "[::1:]" fails.
                if (!h16(it)) {
                    if (after == 0)
                        break;
                    return fail();
                }
                ++after;
                if (!eat(it, ':'))
                    break;
            }
        }
        // A zone identifier follows "%25" or a plain "%". If "25" is not there in full, the
        // characters are put back and belong to the identifier.
        if (eat(it, '%')) {
            iter s = it;
            if (!(eat(it, '2') && eat(it, '5')))
                it = s;
            escaped_run(it, is_iunreserved);
        }
        if (!eat(it, ']'))
            return fail();
        return true;
    }

    bool ipvfuture(iter& it)
    {
        iter start = it;
        auto fail = [&] {
            it = start;
            return false;
        };
        if (!eat(it, '[') || !eat(it, 'v'))
            return fail();
        int n = 0;
        while (is_hex(peek(it))) {
            ++it;
            ++n;
        }
        if (n == 0 || !eat(it, '.'))
            return fail();
        n = 0;
        while (true) {
            const std::int32_t c = peek(it);
            if (!(is_iunreserved(c) || is_subdelim(c) || c == ':'))
                break;
            ++it;
            ++n;
        }
        if (n == 0 || !eat(it, ']'))
            return fail();
        return true;
    }

    // Accepts a name with at least one dot between labels, stopping before the first character
    // that does not fit. Percent-encoded characters are judged by what they decode to, so an
    // encoded dot separates labels too.
    bool dns_name(iter& it)
    {
        iter start = it;
        std::size_t chars = 0;
        int dots = 0;
        bool last_dot = false;
        while (true) {
            iter save = it;
            std::int32_t c = peek(it);
            if (c == '%') {
                if (!pct(it, c))
                    break;
            } else {
                if (c < 0)
                    break;
                ++it;
            }
            // The dot test has to precede the label test, since the non-ASCII dots are label
            // characters as well.
            if (is_label_dot(c)) {
                if (last_dot) {
                    it = save;
                    break;
                }
                last_dot = true;
                ++dots;
            } else if (is_label_char(c)) {
                last_dot = false;
            } else {
                it = save;
                break;
            }
            // Counts decoded characters, not bytes: an escape counts once, and 255 is the longest
            // name accepted.
            if (++chars >= 256) {
                it = start;
                return false;
            }
            if (dots == 64)
                break;
        }
        // A trailing dot separates nothing: "example.com." has two dots but one separator and
        // passes, while "localhost." has none and is refused.
        const int separators = dots - (last_dot ? 1 : 0);
        if (chars < 1 || separators < 1 || separators > 63) {
            it = start;
            return false;
        }
        return true;
    }

    void reg_name(iter& it)
    {
        escaped_run(it, [](std::int32_t c) { return is_iunreserved(c) || is_subdelim(c); });
    }

    // Tries the forms from the most specific to the most general; the order matters because a
    // registered name would also take an IPv4 address. The match is changed only on success.
    bool host(iter& it, url_match_t& m, bool lenient_ipv4, bool bare)
    {
        iter start = it;
        std::uint16_t flag;
        const bool dotted = bare || (options_.flags & options_t::authority_required);
        if (ipv6(it))
            flag = url_match_t::host_ipv6;
        else if (ipvfuture(it))
            flag = url_match_t::host_ipvfuture;
        else if (ipv4(it, lenient_ipv4))
            flag = url_match_t::host_ipv4;
        else if (dotted) {
            if (!dns_name(it))
                return false;
            flag = url_match_t::host_dns_name;
        } else {
            reg_name(it);
            flag = url_match_t::host_reg_name;
        }
        m.flags |= flag;
        m.host_span = span(start, it);
        return true;
    }

    // Path characters, and "/" when allowed; stops before an invalid "%".
    void path_chars(iter& it, bool slash, bool colon)
    {
        escaped_run(it,
                    [=](std::int32_t c) { return (slash && c == '/') || (is_path_char(c) && (colon || c != ':')); });
    }

    void tail(iter& it, url_match_t& m, bool query_and_fragment)
    {
        if (eat(it, ':')) {
            iter p = it;
            // Digits are not limited in number or value, and may be missing: "host:" sets has_port
            // with an empty span. Whoever converts the port must check its range.
            while (is_digit(peek(it)))
                ++it;
            m.flags |= url_match_t::has_port;
            m.port_span = span(p, it);
        }
        iter p = it;
        if (eat(it, '/')) {
            path_chars(it, true, true);
            m.flags |= url_match_t::path_abempty | url_match_t::path_absolute;
            m.path_span = span(p, it);
        } else {
            m.flags |= url_match_t::path_abempty | url_match_t::path_empty;
            m.path_span = {end_off(it), end_off(it)};
        }
        if (!query_and_fragment)
            return;
        if (eat(it, '?')) {
            iter q = it;
            // Private-use characters are allowed in a query only (RFC 3987 iquery, ifragment).
            escaped_run(it, [](std::int32_t c) { return c == '/' || c == '?' || is_iprivate(c) || is_path_char(c); });
            m.flags |= url_match_t::has_query;
            m.query_span = span(q, it);
        }
        if (eat(it, '#')) {
            iter f = it;
            escaped_run(it, [](std::int32_t c) { return c == '/' || c == '?' || is_path_char(c); });
            m.flags |= url_match_t::has_fragment;
            m.fragment_span = span(f, it);
        }
    }

    // Characters that accept takes and valid percent escapes; stops before
    // anything else, an invalid "%" included.
    template <typename Accept>
    void escaped_run(iter& it, Accept accept)
    {
        while (true) {
            const std::int32_t c = peek(it);
            if (accept(c)) {
                ++it;
                continue;
            }
            std::int32_t v;
            // A valid escape is passed whatever it decodes to, so "%20" continues a path although
            // a bare space ends it.
            if (c == '%' && pct(it, v))
                continue;
            return;
        }
    }

    // User information can be told from a host only by the "@" that ends it, so the text is first
    // read as user information and, if another character stops the scan, read again from the start
    // as a host. On failure the iterator may be left in the middle; uri repositions it.
    bool authority(iter& it, url_match_t& m)
    {
        iter start = it;
        bool has_userinfo = false;
        url_match_t::span_t userinfo;
        while (true) {
            const std::int32_t c = peek(it);
            if (c == '@') {
                userinfo = span(start, it);
                ++it;
                has_userinfo = true;
                break;
            }
            if (is_iunreserved(c) || is_subdelim(c) || c == ':') {
                ++it;
                continue;
            }
            std::int32_t v;
            if (c == '%' && pct(it, v))
                continue;
            it = start;
            break;
        }
        if (!host(it, m, m.test(url_match_t::has_scheme), false))
            return false;
        // Stored only now, so that a failed host leaves no user information in the match.
        if (has_userinfo) {
            m.flags |= url_match_t::has_userinfo;
            m.userinfo_span = userinfo;
        }
        tail(it, m, true);
        return true;
    }

    bool hier_part(iter& it, url_match_t& m)
    {
        if (peek(it) < 0) {
            m.flags |= url_match_t::path_empty;
            m.path_span = {end_off(it), end_off(it)};
            return true;
        }
        iter start = it;
        if (eat(it, '/')) {
            if (eat(it, '/')) {
                m.flags |= url_match_t::has_slashes;
                m.slashes_span = span(start, it);
                return authority(it, m);
            }
            path_chars(it, true, true);
            m.flags |= url_match_t::path_absolute;
            m.path_span = span(start, it);
            return true;
        }
        // The first segment is read without "/", and if it is empty the path is empty rather than
        // rootless; only then may slashes follow.
        path_chars(it, false, true);
        if (it == start) {
            m.flags |= url_match_t::path_empty;
            m.path_span = {end_off(it), end_off(it)};
            return true;
        }
        path_chars(it, true, true);
        m.flags |= url_match_t::path_rootless;
        m.path_span = span(start, it);
        return true;
    }

    // Parses a scheme, its colon and the rest. The colon may be written as "%3A".
    bool uri(iter& it, url_match_t& m)
    {
        iter start = it;
        if (!is_alpha(peek(it)))
            return false;
        ++it;
        iter colon;
        while (true) {
            const std::int32_t c = peek(it);
            if (c == ':') {
                colon = it;
                ++it;
                break;
            }
            if (c == '%') {
                iter s = it;
                std::int32_t v;
                if (pct(it, v) && v == ':') {
                    // Take the position before the escape, so that the scheme span leaves out the
                    // whole "%3A"; pct has already moved the iterator past it.
                    colon = s;
                    break;
                }
                it = start;
                return false;
            }
            if (is_alnum(c) || c == '+' || c == '-' || is_label_dot(c)) {
                ++it;
                continue;
            }
            it = start;
            return false;
        }
        // Must be set before the rest is parsed, because authority reads it to decide whether
        // short IPv4 forms are allowed.
        m.flags |= url_match_t::has_scheme;
        iter after_colon = it;
        bool ok;
        if (options_.flags & options_t::authority_required) {
            iter s = it;
            ok = eat(it, '/') && eat(it, '/');
            if (ok) {
                m.flags |= url_match_t::has_slashes;
                m.slashes_span = span(s, it);
                ok = authority(it, m);
            }
        } else {
            ok = hier_part(it, m);
        }
        if (!ok) {
            // Every later start inside this scheme meets the same rest.
            m = url_match_t{};
            // The search resumes right after the colon, so a bare host in the remainder can still
            // be found when schemes are optional.
            it = after_colon;
            return false;
        }
        m.scheme_span = {begin_off(start), end_off(colon)};
        return true;
    }

    // Without a scheme only a four-part IPv4 address counts, so that ordinary numbers in text are
    // not taken for hosts. A failed host leaves the iterator at the candidate, and run then steps
    // on by one character.
    bool bare_host(iter& it, url_match_t& m)
    {
        if (!host(it, m, false, true))
            return false;
        tail(it, m, true);
        return true;
    }

    options_t options_;
    encoding::decoder_t decoder_;
    // Offsets in a match are measured from here.
    const char* base_;
    const char* end_;
    const char* a_run_ = nullptr;    // the run found by the last scheme-candidate scan
    const char* a_colon_ = nullptr;  // and the ":" of its "://"
};

// Runs before the parser is built. A text of exactly 4294967295 bytes passes, since the largest
// possible offset equals its size and still fits.
void check_size(std::string_view text)
{
    // Offsets are 32-bit.
    if (text.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("text too long for a URL search");
}

}  // namespace

std::vector<url_match_t> find_all(const options_t& options, const char* charset, std::string_view text)
{
    check_size(text);
    parser_t parser(options, charset, text);
    std::vector<url_match_t> out;
    parser.run([&](const url_match_t& m) {
        out.push_back(m);
        return true;
    });
    return out;
}

// The visitor runs inside the search, so an exception it throws ends the search and reaches the
// caller.
void for_each_match(const options_t& options, const char* charset, std::string_view text,
                    const std::function<bool(const url_match_t&)>& visitor)
{
    check_size(text);
    parser_t parser(options, charset, text);
    parser.run([&](const url_match_t& m) { return visitor(m); });
}

std::optional<url_match_t> find_first(const options_t& options, const char* charset, std::string_view text)
{
    check_size(text);
    parser_t parser(options, charset, text);
    std::optional<url_match_t> out;
    parser.run([&](const url_match_t& m) {
        out = m;
        // Returning false stops the run after the first match; with no match the optional stays
        // empty.
        return false;
    });
    return out;
}

}  // namespace url_parser
