/*
 * Parses the text of a DKIM tag=value list into a map, and splits a tag's value into its items. A
 * small reader walks the text once; its whitespace() reports how many line breaks it skipped, so
 * the parser can refuse a gap with more than one break before a name, around the equals sign or
 * after a value. Bad syntax leaves as an exception, so a caller never gets a half-filled map.
 */
#include "auth/dkim/tag_list.hpp"

#include <stdexcept>

namespace ks::dkim {
namespace {

[[noreturn]] void invalid()
{
    throw std::runtime_error("Invalid tag list");
}

bool is_wsp(char c)
{
    return c == ' ' || c == '\t';
}
bool is_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_valchar(char c)
{
    return c >= 0x21 && c <= 0x7e && c != ';';
}

// Views the caller's text without copying it. peek() does no bounds check, so at_end() has to be
// tested first.
class reader_t {
public:
    explicit reader_t(std::string_view t) : t_(t) {}

    bool at_end() const { return i_ >= t_.size(); }
    char peek() const { return t_[i_]; }
    std::size_t pos() const { return i_; }
    void advance() { ++i_; }

    // The length of a line break (CR LF or bare LF) at p that is followed
    // by a space or tab, else 0. A bare CR is never a line break.
    std::size_t fold_at(std::size_t p) const
    {
        std::size_t n = 0;
        if (p < t_.size() && t_[p] == '\n')
            n = 1;
        else if (p + 1 < t_.size() && t_[p] == '\r' && t_[p + 1] == '\n')
            n = 2;
        // The length leaves out the space or tab itself, which whitespace() takes on its next
        // turn.
        if (n && p + n < t_.size() && is_wsp(t_[p + n]))
            return n;
        return 0;
    }

    // Spaces, tabs and folds; returns the number of line breaks consumed.
    unsigned whitespace()
    {
        unsigned breaks = 0;
        while (i_ < t_.size()) {
            if (is_wsp(t_[i_])) {
                ++i_;
            } else if (const std::size_t n = fold_at(i_)) {
                i_ += n;
                ++breaks;
            } else {
                break;
            }
        }
        return breaks;
    }

private:
    std::string_view t_;
    std::size_t i_ = 0;
};

}  // namespace

tag_list_t parse_tag_list(std::string_view text)
{
    // A final line end has no space or tab after it, so it is no fold and would be refused below:
    // "v=1;" plus CR LF becomes "v=1;".
    while (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
        if (!text.empty() && text.back() == '\r')
            text.remove_suffix(1);
    }
    if (text.empty())
        invalid();
    tag_list_t tags;
    reader_t r(text);
    while (true) {
        if (r.whitespace() > 1)
            invalid();
        // A tag has to start here, so "a=1;;b=2" fails at the second semicolon.
        if (r.at_end() || !is_alpha(r.peek()))
            invalid();
        const std::size_t name_start = r.pos();
        while (!r.at_end() && (is_alpha(r.peek()) || (r.peek() >= '0' && r.peek() <= '9') || r.peek() == '_'))
            r.advance();
        std::string name(text.substr(name_start, r.pos() - name_start));
        // Must come before tags[name], which inserts the name and would make every tag look like a
        // duplicate.
        if (tags.count(name))
            throw std::runtime_error("Tags with duplicate names must not occur within a single tag-list: " + name);
        auto& value = tags[name];
        if (r.whitespace() > 1)
            invalid();
        if (r.at_end() || r.peek() != '=')
            invalid();
        r.advance();
        if (r.whitespace() > 1)
            invalid();
        std::size_t value_start = r.pos(), value_end = r.pos();
        while (!r.at_end() && is_valchar(r.peek())) {
            while (!r.at_end() && is_valchar(r.peek()))
                r.advance();
            // The end moves only after a run of value characters, so inner white space stays and
            // trailing white space is cut: "a= x y ;" gives "x y".
            value_end = r.pos();
            const unsigned breaks = r.whitespace();
            if (!r.at_end() && is_valchar(r.peek()))
                continue;
            if (breaks > 1)
                invalid();
        }
        // Without value characters both positions are equal, so "p=" stores an empty string.
        value.assign(text.substr(value_start, value_end - value_start));
        if (r.at_end())
            return tags;
        if (r.peek() != ';')
            invalid();
        r.advance();
        if (r.at_end())
            return tags;
    }
}

// Runs of delimiters count as one, so no item is empty: "from::to : " gives "from" and "to".
std::vector<std::string> split_list(std::string_view text)
{
    auto is_delim = [](char c) { return c == ':' || c == '\r' || c == '\n' || c == '\t' || c == ' '; };
    std::vector<std::string> items;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_delim(text[i]))
            ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_delim(text[i]))
            ++i;
        if (i > start)
            items.emplace_back(text.substr(start, i - start));
    }
    return items;
}

}  // namespace ks::dkim
