/*
 * A byte-driven state machine for translation files, whose position lives entirely in members so
 * that input may be split at any byte. For each byte parse() looks for the current state first
 * among the gaps, where whitespace and comments may stand, and then among the string states. A
 * statement runs through states 32, 1, 2, 7, 8, 9 and back to 32, collecting text in one buffer
 * that becomes the key and then the value. A byte that no branch accepts leads to fail(), which is
 * final.
 */
#include "rules/utils/strings_parser.hpp"

#include "rules/utils/strings_parser_exception.hpp"

#include "foundation/ascii.hpp"

namespace ks::legacy::utils {

namespace {

// Where whitespace and comments may stand: the state itself and the four
// states of a comment that starts there.
struct gap_states_t {
    int gap;
    int slash;
    int block;
    int block_star;
    int line_comment;
};

// No state number may occur twice in these rows or in the string states below, since the number
// alone selects the branch. The first gap must equal between_statements, which complete() tests.
constexpr gap_states_t gaps[] = {
    {32, 28, 29, 30, 31},  // between statements
    {2, 3, 4, 5, 6},       // after the key
    {7, 19, 20, 21, 22},   // after "="
    {9, 10, 11, 12, 13},   // after the value
};

// A string and its escapes: the string state, the state after a backslash
// and the four hexadecimal digit states of \UXXXX.
struct string_states_t {
    int text;
    int escape;
    int first_digit;
};

// Only the first digit state is listed; the other three follow it directly, so keys use 24 to 27
// and values 15 to 18.
constexpr string_states_t key_states{1, 23, 24};
constexpr string_states_t value_states{8, 14, 15};

bool is_space(unsigned char c)
{
    return c == ' ' || (c >= 0x09 && c <= 0x0d);
}

}  // namespace

strings_parser_t::strings_parser_t()
{
    buffer_.reserve(512);
}

void strings_parser_t::fail()
{
    // The position is not advanced for a refused byte, so later calls report the same line and
    // column again.
    state_ = failed;
    throw strings_parser_exception_t("Syntax error", line_, column_);
}

void strings_parser_t::append_code_point()
{
    // Surrogate code points are encoded like any other: the files are bytes,
    // nothing here validates an encoding.
    const unsigned cp = escape_;
    // Encodes as UTF-8 in one to three bytes, enough for 16 bits. \U00e9 takes the second branch
    // and gives c3 a9; \U20ac takes the third and gives e2 82 ac.
    if (cp < 0x80) {
        buffer_ += static_cast<char>(cp);
    } else if (cp < 0x800) {
        buffer_ += static_cast<char>(0xc0 | (cp >> 6));
        buffer_ += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        buffer_ += static_cast<char>(0xe0 | (cp >> 12));
        buffer_ += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        buffer_ += static_cast<char>(0x80 | (cp & 0x3f));
    }
    // The digits accumulate into escape_, so the next escape has to start from zero.
    escape_ = 0;
}

void strings_parser_t::parse(const char* begin, const char* end, const callback_t& callback)
{
    if (state_ == failed)
        fail();

    for (const char* p = begin; p != end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        // Failure is the default: a branch has to choose a next state explicitly for the byte to
        // be accepted.
        int next = failed;
        bool statement_done = false;

        for (const auto& g : gaps) {
            if (state_ == g.gap) {
                if (c == '/')
                    next = g.slash;
                else if (is_space(c))
                    next = g.gap;
                else if (g.gap == 32 && c == '"')
                    next = key_states.text;
                else if (g.gap == 2 && c == '=')
                    next = 7;
                else if (g.gap == 7 && c == '"')
                    next = value_states.text;
                else if (g.gap == 9 && c == ';') {
                    next = between_statements;
                    statement_done = true;
                }
            } else if (state_ == g.slash) {
                next = c == '*' ? g.block : c == '/' ? g.line_comment : failed;
            } else if (state_ == g.block) {
                next = c == '*' ? g.block_star : g.block;
            } else if (state_ == g.block_star) {
                next = c == '*' ? g.block_star : c == '/' ? g.gap : g.block;
            } else if (state_ == g.line_comment) {
                next = c == '\n' ? g.gap : g.line_comment;
            } else {
                continue;
            }
            break;
        }

        for (const auto* s : {&key_states, &value_states}) {
            const bool is_key = s == &key_states;
            if (state_ == s->text) {
                if (c == '"') {
                    (is_key ? key_ : value_) = buffer_;
                    // Key and value share the buffer; without this the value would begin with the
                    // key's text.
                    buffer_.clear();
                    next = is_key ? 2 : 9;
                } else if (c == '\\') {
                    next = s->escape;
                } else {
                    buffer_ += static_cast<char>(c);
                    next = s->text;
                }
            } else if (state_ == s->escape) {
                next = s->text;
                if (c == '\\' || c == '"')
                    buffer_ += static_cast<char>(c);
                else if (c == 'n')
                    buffer_ += '\n';
                else if (c == 'r')
                    buffer_ += '\r';
                else if (c == 'U')
                    next = s->first_digit;
                else
                    next = failed;
            } else if (state_ >= s->first_digit && state_ < s->first_digit + 4) {
                const int digit = ks::util::hex_digit_value(static_cast<char>(c));
                if (digit >= 0) {
                    // Four digits fill the 16 bits exactly: 0, 0, e, 9 give 0, 0, 14 and 14 * 16 +
                    // 9 = 233.
                    escape_ = static_cast<std::uint16_t>(escape_ * 16 + digit);
                    if (state_ == s->first_digit + 3) {
                        append_code_point();
                        next = s->text;
                    } else {
                        next = state_ + 1;
                    }
                }
            } else {
                continue;
            }
            break;
        }

        if (next == failed)
            fail();
        if (c == '\n') {
            ++line_;
            column_ = 1;
        } else {
            // Columns count bytes, so a tab adds one and a two-byte UTF-8 character adds two.
            ++column_;
        }
        // State and position are updated before the callback runs, so if it throws, the parser
        // stands between statements and not in the failed state.
        state_ = next;
        if (statement_done)
            callback(std::move(key_), std::move(value_));
    }
}

}  // namespace ks::legacy::utils
