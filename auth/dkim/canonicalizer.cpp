/*
 * Rewrites headers and bodies into canonical form, with one class for each pairing of policy and
 * kind of text. Callers get an object from one of the two make functions, pass text to update as
 * it arrives and end with finish. Where the meaning of a line break, a CR or whitespace hangs on
 * what follows, it is held as counters and flags instead of bytes, then written when ordinary text
 * follows or settled in finish. Held state survives between calls, so in those classes a CR LF may
 * be split across two pieces.
 */
#include "auth/dkim/canonicalizer.hpp"

#include <array>
#include <cstring>
#include <map>
#include <stdexcept>

namespace ks::dkim::canonic {
namespace {

bool is_wsp(char c)
{
    return c == ' ' || c == '\t';
}

// The bytes that end a run of ordinary text in a body, by table: the scan
// for them is most of the canonicalising work.
constexpr auto special_bytes = [] {
    std::array<bool, 256> table{};
    table[' '] = table['\t'] = table['\r'] = table['\n'] = true;
    return table;
}();
bool is_special(char c)
{
    // char may be signed; without the cast a byte above 0x7f could index before the table.
    return special_bytes[static_cast<unsigned char>(c)];
}

void put_crlf(std::string& out, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        out += "\r\n";
}

// Held text: some CR LF pairs, then possibly one CR. A bare LF is no line
// break and is written as it stands.
class simple_body_t final : public basic_canonicalizer_t {
public:
    std::string update(const char* data, std::size_t size) override
    {
        std::string out;
        out.reserve(size);
        feed(out, data, size);
        return out;
    }
    // Held line breaks are trailing empty lines and are replaced by a single one: "a", CR LF, CR
    // LF gives "a" and one CR LF. An empty body gives a lone CR LF.
    std::string finish(const char* data, std::size_t size) override
    {
        std::string out;
        feed(out, data, size);
        // A CR without its LF is content, so the lines held before it are not trailing after all
        // and are written out with it.
        if (cr_)
            flush(out);
        crlf_ = 0;
        out += "\r\n";
        return out;
    }

private:
    void flush(std::string& out)
    {
        if (!crlf_ && !cr_)
            return;
        // The pairs come first because a held CR was read after them.
        put_crlf(out, crlf_);
        if (cr_)
            out += '\r';
        crlf_ = 0;
        cr_ = false;
    }
    void feed(std::string& out, const char* data, std::size_t size)
    {
        for (std::size_t i = 0; i < size; ++i) {
            const char c = data[i];
            if (c != '\r' && c != '\n') {
                flush(out);
                // The run is copied in one append; i then stops on its last byte, as the loop
                // steps on by itself.
                std::size_t j = i + 1;
                while (j < size && data[j] != '\r' && data[j] != '\n')
                    ++j;
                out.append(data + i, j - i);
                i = j - 1;
            } else if (c == '\r') {
                // A second CR shows that the first one had no LF. The first is written as content
                // and the new one is held in its place.
                if (cr_)
                    flush(out);
                cr_ = true;
            } else if (c == '\n' && cr_) {
                // The pair is only counted, since it may turn out to belong to the empty lines at
                // the end.
                cr_ = false;
                ++crlf_;
            } else {
                flush(out);
                out += c;
            }
        }
    }
    std::size_t crlf_ = 0;
    bool cr_ = false;
};

// Shrinks each run of whitespace to one space, drops it before a line break, and drops empty lines
// at the end. Breaks, whitespace and a CR are held until ordinary text proves them part of the
// body.
class relaxed_body_t final : public basic_canonicalizer_t {
public:
    std::string update(const char* data, std::size_t size) override
    {
        std::string out;
        feed(out, data, size);
        total_ += out.size();
        return out;
    }
    std::string finish(const char* data, std::size_t size) override
    {
        std::string out;
        feed(out, data, size);
        if (ws_ || cr_) {
            const std::size_t at = out.size();
            // Room for the held lines at two bytes each, plus one space and one CR. As this covers
            // the lines from earlier pieces too, owed_ is cleared so that flush does not add their
            // room again.
            out.resize(at + 2 * crlf_ + 2);
            owed_ = 0;
            char* end = flush(out, out.data() + at);
            out.resize(static_cast<std::size_t>(end - out.data()));
        }
        crlf_ = 0;
        total_ += out.size();
        // The closing break is added only if something was written before, so an empty body, or
        // one of nothing but empty lines, stays empty here, unlike in the simple form.
        if (total_ != 0)
            out += "\r\n";
        return out;
    }

private:
    // Writes what is held. Lines held from earlier pieces get their room
    // only now: making it for each piece while they are held would cost the
    // whole run again at every piece of a long run of empty lines.
    char* flush(std::string& out, char* o)
    {
        if (owed_ != 0) {
            // resize may move the buffer, so the write position is kept as an offset and turned
            // back into a pointer afterwards. Callers must go on with the returned pointer, not
            // their old one.
            const std::size_t at = static_cast<std::size_t>(o - out.data());
            out.resize(out.size() + 2 * owed_);
            o = out.data() + at;
            owed_ = 0;
        }
        for (; crlf_ != 0; --crlf_) {
            *o++ = '\r';
            *o++ = '\n';
        }
        // However long the run was, one space stands for it. It goes before the CR because
        // whitespace that follows a held CR makes feed flush that CR first.
        if (ws_ != 0)
            *o++ = ' ';
        if (cr_)
            *o++ = '\r';
        ws_ = 0;
        cr_ = false;
        return o;
    }
    // Written through a pointer into room made first: every input byte gives
    // at most one output byte, so the input, a held space and CR, and the
    // lines held before (owed_, added when written) bound the output.
    void feed(std::string& out, const char* data, std::size_t size)
    {
        const std::size_t start = out.size();
        out.resize(start + size + 2);
        // Lines held at this point have no input bytes in this piece to pay for their output;
        // lines counted later in the loop do.
        owed_ = crlf_;
        char* o = out.data() + start;
        const char* p = data;
        const char* const end = data + size;
        while (p < end) {
            const char c = *p;
            if (!is_special(c)) {
                // A run of ordinary bytes goes out in one copy.
                o = flush(out, o);
                const char* q = p + 1;
                while (q < end && !is_special(*q))
                    ++q;
                std::memcpy(o, p, static_cast<std::size_t>(q - p));
                o += q - p;
                p = q;
                continue;
            }
            if (is_wsp(c)) {
                // A CR followed by whitespace is no line break, so it is written before the new
                // whitespace is counted.
                if (cr_)
                    o = flush(out, o);
                ++ws_;
            } else if (c == '\r') {
                if (cr_)
                    o = flush(out, o);
                cr_ = true;
            } else if (cr_) {
                // A line break: the whitespace before it is dropped.
                ws_ = 0;
                // A line of whitespace alone thus ends as an empty one: "a", CR LF, two spaces, CR
                // LF leaves two held breaks and no space, and both breaks go if the body ends
                // there.
                cr_ = false;
                ++crlf_;
            } else {
                // A LF without a CR before it is treated as an ordinary byte.
                o = flush(out, o);
                *o++ = c;
            }
            ++p;
        }
        // Cuts off the room that was made but not used.
        out.resize(static_cast<std::size_t>(o - out.data()));
        owed_ = 0;
    }
    std::size_t crlf_ = 0;
    std::size_t owed_ = 0;  // held lines of earlier pieces not yet given room
    std::size_t ws_ = 0;
    bool cr_ = false;
    // Canonical bytes written so far; finish does not reset it, so one object serves one body.
    std::size_t total_ = 0;
};

// Keeps the field as it is apart from line ends: a bare LF gets a CR, and finish adds CR LF when
// its text does not end in one. "A: b" and LF passed to finish comes out as "A: b" and CR LF.
class simple_header_t final : public basic_canonicalizer_t {
public:
    std::string update(const char* data, std::size_t size) override { return copy(data, size); }
    std::string finish(const char* data, std::size_t size) override
    {
        std::string out = copy(data, size);
        if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0)
            out += "\r\n";
        return out;
    }

private:
    static std::string copy(const char* data, std::size_t size)
    {
        std::string out;
        // The two extra bytes are room for the line end that finish may append.
        out.reserve(size + 2);
        for (std::size_t i = 0; i < size; ++i) {
            if (data[i] == '\n' && (out.empty() || out.back() != '\r'))
                out += '\r';
            out += data[i];
        }
        return out;
    }
};

// Lower-cases the name, drops whitespace around the colon, unfolds the value and ends it with one
// CR LF. "Subject : Hello", CR LF, two spaces, "World " and CR LF become "subject:Hello World" and
// CR LF.
class relaxed_header_t final : public basic_canonicalizer_t {
public:
    std::string update(const char* data, std::size_t size) override
    {
        std::string out;
        feed(out, data, size);
        return out;
    }
    std::string finish(const char* data, std::size_t size) override
    {
        std::string out;
        feed(out, data, size);
        // A CR that got no LF is content and is written with the whitespace before it. A held line
        // end or trailing whitespace is dropped instead, as the CR LF below takes its place.
        if (held_ == held_t::cr) {
            put_ws(out);
            out += '\r';
        }
        out += "\r\n";
        // Back to the starting state, so the same object can take the next field.
        state_ = state_t::name;
        held_ = held_t::none;
        ws_ = 0;
        value_ = 0;
        return out;
    }

private:
    enum class state_t { name, after_name, after_colon, value };
    enum class held_t { none, cr, crlf };

    void put_ws(std::string& out)
    {
        // Whitespace before the first byte of the value is dropped: a field folded right after its
        // colon starts with its text, not with a space.
        if (ws_ && value_)
            out += ' ';
        ws_ = 0;
    }
    void put_break(std::string& out)
    {
        if (held_ == held_t::none)
            return;
        // The whitespace was read before the break and has to be written before it.
        put_ws(out);
        out += held_ == held_t::cr ? "\r" : "\r\n";
        held_ = held_t::none;
        // A break written as content counts as part of the value, so whitespace after it is kept
        // as a space.
        ++value_;
    }
    void value_byte(std::string& out, char c)
    {
        // Whatever break was held did not lead to a fold, so it is content and goes out before the
        // new CR is held.
        if (c == '\r') {
            put_break(out);
            held_ = held_t::cr;
        } else if (c == '\n') {
            // A LF after a held CR completes the pair; with nothing held, a bare LF counts as a
            // full line end as well. Only a LF after a complete line end pushes the earlier one
            // out.
            if (held_ == held_t::crlf)
                put_break(out);
            held_ = held_t::crlf;
        } else if (is_wsp(c)) {
            // Whitespace after a line end is a fold: the break disappears and the whitespace on
            // both sides of it adds up in ws_, giving one space.
            if (held_ == held_t::crlf)
                held_ = held_t::none;  // unfolding
            else if (held_ == held_t::cr)
                put_break(out);
            ++ws_;
        } else {
            put_ws(out);
            put_break(out);
            out += c;
            ++value_;
        }
    }
    void feed(std::string& out, const char* data, std::size_t size)
    {
        for (std::size_t i = 0; i < size; ++i) {
            const char c = data[i];
            switch (state_) {
            case state_t::name:
                if (is_wsp(c)) {
                    state_ = state_t::after_name;
                } else if (c == ':') {
                    out += c;
                    state_ = state_t::after_colon;
                } else {
                    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
                }
                break;
            case state_t::after_name:
                if (c == ':') {
                    out += c;
                    // If another character comes before the colon, the name goes on and the
                    // whitespace inside it is lost: "A b:" gives "ab:".
                    state_ = state_t::after_colon;
                } else if (!is_wsp(c)) {
                    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
                    state_ = state_t::name;
                }
                break;
            case state_t::after_colon:
                if (is_wsp(c))
                    break;
                // A line end also starts the value, so that a fold directly after the colon is
                // handled by value_byte.
                state_ = state_t::value;
                value_byte(out, c);
                break;
            case state_t::value:
                value_byte(out, c);
                break;
            }
        }
    }

    state_t state_ = state_t::name;
    held_t held_ = held_t::none;
    std::size_t ws_ = 0;
    // Counts what was written of the value; only whether it is zero matters.
    std::size_t value_ = 0;
};

}  // namespace

// The match is exact and in lower case. A single word names the header policy and leaves the body
// simple, so "relaxed" means relaxed/simple.
std::pair<policy_t, policy_t> parse_policy(const std::string& text)
{
    static const std::map<std::string, std::pair<policy_t, policy_t>> table = {
        {"simple", {simple, simple}},          {"relaxed", {relaxed, simple}},
        {"simple/simple", {simple, simple}},   {"simple/relaxed", {simple, relaxed}},
        {"relaxed/simple", {relaxed, simple}}, {"relaxed/relaxed", {relaxed, relaxed}},
    };
    auto it = table.find(text);
    if (it == table.end())
        throw std::runtime_error("Unsupported canonicalization policy: " + text);
    return it->second;
}

// A policy other than simple gets the relaxed form, here and for bodies.
std::unique_ptr<basic_canonicalizer_t> make_header_canonicalizer(policy_t policy)
{
    if (policy == simple)
        return std::make_unique<simple_header_t>();
    return std::make_unique<relaxed_header_t>();
}

std::unique_ptr<basic_canonicalizer_t> make_body_canonicalizer(policy_t policy)
{
    if (policy == simple)
        return std::make_unique<simple_body_t>();
    return std::make_unique<relaxed_body_t>();
}

}  // namespace ks::dkim::canonic
