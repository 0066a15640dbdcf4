// A case-insensitive multi-keyword automaton (Aho-Corasick made into a DFA)
// over letters and the underscore; every other byte ends all partial
// matches. Built at compile time for the fixed name matchers, at run time
// for large keyword lists.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace ks::legacy::rules::conditions {

struct keyword_form_t {
    std::string_view text;
    int value;
};

// 0: a byte that belongs to no keyword; 1..26 the letters in either case;
// 27 the underscore.
constexpr int keyword_class(unsigned char c)
{
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 1;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 1;
    return c == '_' ? 27 : 0;
}

constexpr std::size_t keyword_classes = 28;
constexpr std::uint32_t no_state = 0xFFFFFFFFu;

struct keyword_state_t {
    std::array<std::uint32_t, keyword_classes> next{};
    std::uint32_t fail = 0;
    std::uint32_t dict = no_state;  // nearest suffix state that ends a keyword
    std::uint32_t depth = 0;
    int value = -1;                 // the keyword ending here, -1 for none
};

// Fixed-capacity storage that a constant expression can fill.
template <std::size_t N>
class fixed_states_t {
public:
    constexpr std::size_t size() const { return size_; }
    constexpr void push_back(const keyword_state_t& s)
    {
        if (size_ == N)
            throw "keyword automaton: capacity exceeded";
        states_[size_++] = s;
    }
    constexpr keyword_state_t& operator[](std::size_t i) { return states_[i]; }
    constexpr const keyword_state_t& operator[](std::size_t i) const { return states_[i]; }

private:
    std::array<keyword_state_t, N> states_{};
    std::size_t size_ = 0;
};

template <typename States>
class basic_keyword_automaton_t {
public:
    template <typename Forms>
    constexpr explicit basic_keyword_automaton_t(const Forms& forms)
    {
        build(forms);
    }

    // Calls found(value) for every occurrence, in the order the occurrences
    // end in the text; of two ending at the same byte the shorter comes first.
    template <typename Found>
    constexpr void scan(std::string_view text, Found&& found) const
    {
        std::uint32_t s = 0;
        for (const char c : text) {
            s = states_[s].next[static_cast<std::size_t>(keyword_class(static_cast<unsigned char>(c)))];
            if (states_[s].value < 0 && states_[s].dict == no_state)
                continue;
            std::array<int, 64> chain{};
            std::size_t n = 0;
            for (std::uint32_t t = states_[s].value >= 0 ? s : states_[s].dict; t != no_state && n < chain.size();
                 t = states_[t].dict)
                chain[n++] = states_[t].value;
            while (n > 0)
                found(chain[--n]);
        }
    }

    constexpr std::size_t state_count() const { return states_.size(); }

private:
    template <typename Forms>
    constexpr void build(const Forms& forms)
    {
        keyword_state_t root;
        root.next.fill(no_state);
        states_.push_back(root);
        std::uint32_t max_depth = 0;
        for (const auto& form : forms) {
            std::uint32_t s = 0;
            for (const char c : form.text) {
                const auto k = static_cast<std::size_t>(keyword_class(static_cast<unsigned char>(c)));
                if (k == 0)
                    throw "keyword automaton: keywords hold letters and underscores only";
                if (states_[s].next[k] == no_state) {
                    keyword_state_t child;
                    child.next.fill(no_state);
                    child.depth = states_[s].depth + 1;
                    max_depth = child.depth > max_depth ? child.depth : max_depth;
                    states_.push_back(child);
                    states_[s].next[k] = static_cast<std::uint32_t>(states_.size() - 1);
                }
                s = states_[s].next[k];
            }
            if (form.text.size() > 63)
                throw "keyword automaton: keyword too long";
            states_[s].value = form.value;
        }
        // Breadth first by depth: a state's failure state is shallower, so
        // its transitions are complete when the state is reached.
        for (std::uint32_t d = 0; d <= max_depth; ++d) {
            for (std::size_t s = 0; s < states_.size(); ++s) {
                if (states_[s].depth != d)
                    continue;
                states_[s].next[0] = 0;
                for (std::size_t k = 1; k < keyword_classes; ++k) {
                    const std::uint32_t t = states_[s].next[k];
                    const std::uint32_t via_fail = s == 0 ? 0 : states_[states_[s].fail].next[k];
                    if (t == no_state) {
                        states_[s].next[k] = via_fail;
                        continue;
                    }
                    const std::uint32_t f = s == 0 ? 0 : via_fail;
                    states_[t].fail = f;
                    states_[t].dict = states_[f].value >= 0 ? f : states_[f].dict;
                }
            }
        }
    }

    States states_;
};

template <std::size_t N>
using fixed_keyword_automaton_t = basic_keyword_automaton_t<fixed_states_t<N>>;
using keyword_automaton_t = basic_keyword_automaton_t<std::vector<keyword_state_t>>;

} // namespace ks::legacy::rules::conditions
