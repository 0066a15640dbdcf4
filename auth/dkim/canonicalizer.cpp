#include "auth/dkim/canonicalizer.hpp"

#include <map>
#include <stdexcept>

namespace ks::dkim::canonic {
namespace {

constexpr std::size_t reserve_per_piece = 1024;

bool is_wsp(char c)
{
    return c == ' ' || c == '\t';
}
bool is_special(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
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
        out.reserve(reserve_per_piece);
        feed(out, data, size);
        return out;
    }
    std::string finish(const char* data, std::size_t size) override
    {
        std::string out;
        feed(out, data, size);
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
                std::size_t j = i + 1;
                while (j < size && data[j] != '\r' && data[j] != '\n')
                    ++j;
                out.append(data + i, j - i);
                i = j - 1;
            } else if (c == '\r') {
                if (cr_)
                    flush(out);
                cr_ = true;
            } else if (c == '\n' && cr_) {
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

class relaxed_body_t final : public basic_canonicalizer_t {
public:
    std::string update(const char* data, std::size_t size) override
    {
        std::string out;
        out.reserve(reserve_per_piece);
        feed(out, data, size);
        total_ += out.size();
        return out;
    }
    std::string finish(const char* data, std::size_t size) override
    {
        std::string out;
        feed(out, data, size);
        if (ws_ || cr_)
            flush(out);
        crlf_ = 0;
        total_ += out.size();
        if (total_ != 0)
            out += "\r\n";
        return out;
    }

private:
    void flush(std::string& out)
    {
        if (!crlf_ && !ws_ && !cr_)
            return;
        put_crlf(out, crlf_);
        crlf_ = 0;
        if (ws_)
            out += ' ';
        if (cr_)
            out += '\r';
        ws_ = 0;
        cr_ = false;
    }
    void feed(std::string& out, const char* data, std::size_t size)
    {
        for (std::size_t i = 0; i < size; ++i) {
            const char c = data[i];
            if (!is_special(c)) {
                // A run of ordinary bytes goes out in one append.
                flush(out);
                std::size_t j = i + 1;
                while (j < size && !is_special(data[j]))
                    ++j;
                out.append(data + i, j - i);
                i = j - 1;
            } else if (is_wsp(c)) {
                if (cr_)
                    flush(out);
                ++ws_;
            } else if (c == '\r') {
                if (cr_)
                    flush(out);
                cr_ = true;
            } else if (c == '\n' && cr_) {
                // Whitespace before a line break is dropped.
                ws_ = 0;
                cr_ = false;
                ++crlf_;
            } else {
                flush(out);
                out += c;
            }
        }
    }
    std::size_t crlf_ = 0;
    std::size_t ws_ = 0;
    bool cr_ = false;
    std::size_t total_ = 0;
};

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
        out.reserve(size + 2);
        for (std::size_t i = 0; i < size; ++i) {
            if (data[i] == '\n' && (out.empty() || out.back() != '\r'))
                out += '\r';
            out += data[i];
        }
        return out;
    }
};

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
        if (held_ == held_t::cr) {
            put_ws(out);
            out += '\r';
        }
        out += "\r\n";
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
        if (ws_ && value_)
            out += ' ';
        ws_ = 0;
    }
    void put_break(std::string& out)
    {
        if (held_ == held_t::none)
            return;
        put_ws(out);
        out += held_ == held_t::cr ? "\r" : "\r\n";
        held_ = held_t::none;
        ++value_;
    }
    void value_byte(std::string& out, char c)
    {
        if (c == '\r') {
            put_break(out);
            held_ = held_t::cr;
        } else if (c == '\n') {
            if (held_ == held_t::crlf)
                put_break(out);
            held_ = held_t::crlf;
        } else if (is_wsp(c)) {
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
                    state_ = state_t::after_colon;
                } else if (!is_wsp(c)) {
                    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
                    state_ = state_t::name;
                }
                break;
            case state_t::after_colon:
                if (is_wsp(c))
                    break;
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
    std::size_t value_ = 0;
};

}  // namespace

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
