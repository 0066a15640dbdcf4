// A case-insensitive multi-keyword automaton (Aho-Corasick made into a DFA)
// over letters and the underscore; every other byte ends all partial
// matches. Built at compile time for the fixed name matchers, at run time
// for large keyword lists.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <string_view>
#include <type_traits>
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
// Rows of the transition table are 32 wide, so that a row starts at s << 5.
constexpr std::size_t keyword_stride = 32;
constexpr std::uint32_t no_state = 0xFFFFFFFFu;
// Marks a transition into a state at which some keyword ends.
constexpr std::uint32_t ends_keyword = 0x80000000u;

struct keyword_state_t {
    std::array<std::uint32_t, keyword_classes> next{};
    std::uint32_t fail = 0;
    std::uint32_t dict = no_state;  // nearest suffix state that ends a keyword
    std::uint32_t depth = 0;
    int value = -1;  // the keyword ending here, -1 for none
};

// Fixed-capacity storage that a constant expression can fill.
template <typename T, std::size_t N>
class fixed_vector_t {
public:
    constexpr std::size_t size() const { return size_; }
    constexpr void push_back(const T& v)
    {
        if (size_ == N)
            throw "keyword automaton: capacity exceeded";
        items_[size_++] = v;
    }
    constexpr void resize(std::size_t n)
    {
        if (n > N)
            throw "keyword automaton: capacity exceeded";
        size_ = n;
    }
    constexpr T& operator[](std::size_t i) { return items_[i]; }
    constexpr const T& operator[](std::size_t i) const { return items_[i]; }

private:
    std::array<T, N> items_{};
    std::size_t size_ = 0;
};

template <std::size_t N>
struct fixed_keyword_storage_t {
    using states_t = fixed_vector_t<keyword_state_t, N>;
    using table_t = fixed_vector_t<std::uint32_t, N * keyword_stride>;
    using values_t = fixed_vector_t<int, N>;
    using links_t = fixed_vector_t<std::uint32_t, N>;
    using bits_t = fixed_vector_t<std::uint64_t, 1>;  // no prefilter for the small fixed sets
    using words_t = fixed_vector_t<std::uint32_t, 1>;
    using texts_t = fixed_vector_t<char, 1>;
    static constexpr bool prefilter = false;
};

struct dynamic_keyword_storage_t {
    using states_t = std::vector<keyword_state_t>;
    using table_t = std::vector<std::uint32_t>;
    using values_t = std::vector<int>;
    using links_t = std::vector<std::uint32_t>;
    using bits_t = std::vector<std::uint64_t>;
    using words_t = std::vector<std::uint32_t>;
    using texts_t = std::vector<char>;
    static constexpr bool prefilter = true;
};

template <typename Storage>
class basic_keyword_automaton_t {
public:
    template <typename Forms>
    constexpr explicit basic_keyword_automaton_t(const Forms& forms)
    {
        typename Storage::states_t states;
        build(forms, states);
        flatten(states);
        if constexpr (Storage::prefilter)
            build_prefilter(forms);
    }

    // Calls found(value) for every occurrence, in the order the occurrences
    // end in the text; of two ending at the same byte the shorter comes first.
    template <typename Found>
    constexpr void scan(std::string_view text, Found&& found) const
    {
        if constexpr (Storage::prefilter) {
            if (!std::is_constant_evaluated() && filtered_ && text.size() >= filter_threshold) {
                scan_filtered(text, found);
                return;
            }
        }
        if (std::is_constant_evaluated() || text.size() < lane_threshold) {
            std::uint32_t s = 0;
            for (const char c : text) {
                s = step(s, c);
                if (s & ends_keyword) [[unlikely]] {
                    s &= ~ends_keyword;
                    emit(s, found);
                }
            }
            return;
        }
        scan_lanes(text, found);
    }

    constexpr std::size_t state_count() const { return values_.size(); }

private:
    static constexpr std::array<std::uint8_t, 256> classes = [] {
        std::array<std::uint8_t, 256> t{};
        for (int c = 0; c < 256; ++c)
            t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(keyword_class(static_cast<unsigned char>(c)));
        return t;
    }();
    static constexpr std::size_t lanes = 8;
    static constexpr std::size_t lane_threshold = 1 << 16;
    // The state after a keyword-free stretch depends on the last 63 bytes
    // only (keywords are shorter): a lane starting that far back from root
    // is in the right state when its own part begins.
    static constexpr std::size_t warm_up = 63;
    // Long texts with keywords of four bytes or more: every occurrence begins
    // where the first four bytes of some keyword and the four that end its
    // shortest length are found (case folded), tested in two bit sets of
    // hashed 4-grams. Only there are the keywords with that first 4-gram
    // compared, and what matches is reported in the automaton's order.
    //
    // In front of those two tests only every stride-th position is looked
    // at: a keyword of the shortest length or longer holds a 4-gram at each
    // of its first stride offsets, and any run of stride positions holds one
    // sampled position, so a start p is possible only where a sampled 4-gram
    // within stride - 1 bytes after p is one of those keyword grams.
    static constexpr unsigned filter_bits = 18;  // two bit sets of 32 KiB
    // The sampled grams' bit set is sized for about one bit in 32 set, up
    // to 128 KiB.
    static constexpr unsigned min_sample_bits = 12;
    static constexpr unsigned max_sample_bits = 20;
    // A hit makes stride starts possible, so a wider stride trades fewer
    // samples for more head and tail tests per hit.
    static constexpr std::size_t max_stride = 16;
    static constexpr unsigned bucket_bits = 16;  // keyword lists by the hash's top 16 bits
    static constexpr std::size_t filter_threshold = 256;
    static constexpr std::uint32_t fold4 = 0x20202020u;

    static constexpr std::uint32_t gram_hash(std::uint32_t gram) { return (gram * 0x9E3779B1u) >> (32 - filter_bits); }
    static constexpr std::uint32_t sample_hash(std::uint32_t gram, unsigned shift)
    {
        return (gram * 0x85EBCA77u) >> shift;
    }
    static std::uint32_t text_gram(const char* at)
    {
        std::uint32_t gram;
        std::memcpy(&gram, at, sizeof gram);
        return gram | fold4;
    }
    static constexpr std::uint32_t bucket_of(std::uint32_t h) { return h >> (filter_bits - bucket_bits); }
    static constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
    static constexpr std::uint32_t keyword_gram(std::string_view text, std::size_t at)
    {
        // Little-endian, as the text side's unaligned load reads it.
        std::uint32_t g = 0;
        for (std::size_t i = 0; i < 4; ++i)
            g |= static_cast<std::uint32_t>(static_cast<unsigned char>(text[at + i])) << (8 * i);
        return g | fold4;
    }

    template <typename Forms>
    constexpr void build_prefilter(const Forms& forms)
    {
        std::size_t shortest = 64, longest = 0;
        for (const auto& form : forms) {
            shortest = std::min(shortest, form.text.size());
            longest = std::max(longest, form.text.size());
        }
        if (longest == 0 || shortest < 4)
            return;
        min_length_ = shortest;
        max_length_ = longest;
        const std::size_t buckets = std::size_t{1} << bucket_bits;
        head_.resize((std::size_t{1} << filter_bits) / 64);
        tail_.resize((std::size_t{1} << filter_bits) / 64);
        stride_ = std::min(shortest - 3, max_stride);
        unsigned sample_bits = min_sample_bits;
        while (sample_bits < max_sample_bits && (std::size_t{1} << sample_bits) < forms.size() * stride_ * 32)
            ++sample_bits;
        sample_shift_ = 32 - sample_bits;
        sample_.resize((std::size_t{1} << sample_bits) / 64);
        // One entry per distinct keyword text, with the value the automaton
        // keeps for it (the last form of that text).
        std::vector<std::uint32_t> distinct;
        std::vector<bool> taken(values_.size());
        for (std::uint32_t i = 0; i < forms.size(); ++i) {
            const std::uint32_t s = state_of(forms[i].text);
            if (values_[s] == forms[i].value && !taken[s]) {
                taken[s] = true;
                distinct.push_back(i);
            }
        }
        bucket_.assign(buckets + 1, 0);
        for (const auto i : distinct)
            ++bucket_[bucket_of(gram_hash(keyword_gram(forms[i].text, 0))) + 1];
        for (std::size_t b = 0; b < buckets; ++b)
            bucket_[b + 1] += bucket_[b];
        ids_.resize(distinct.size());
        auto fill = bucket_;
        for (const auto i : distinct) {
            const auto& text = forms[i].text;
            const std::uint32_t h = gram_hash(keyword_gram(text, 0));
            const std::uint32_t t = gram_hash(keyword_gram(text, shortest - 4));
            head_[h >> 6] |= std::uint64_t{1} << (h & 63);
            tail_[t >> 6] |= std::uint64_t{1} << (t & 63);
            for (std::size_t k = 0; k < stride_; ++k) {
                const std::uint32_t g = sample_hash(keyword_gram(text, k), sample_shift_);
                sample_[g >> 6] |= std::uint64_t{1} << (g & 63);
            }
            const auto id = static_cast<std::uint32_t>(word_start_.size());
            ids_[fill[bucket_of(h)]++] = id;
            word_start_.push_back(static_cast<std::uint32_t>(word_text_.size()));
            word_value_.push_back(static_cast<std::uint32_t>(forms[i].value));
            for (const char c : text)
                word_text_.push_back(lower(c));
        }
        word_start_.push_back(static_cast<std::uint32_t>(word_text_.size()));
        filtered_ = true;
    }

    // The state the trie walk of a keyword's text ends in.
    constexpr std::uint32_t state_of(std::string_view text) const
    {
        std::uint32_t s = 0;
        for (const char c : text)
            s = table_[(static_cast<std::size_t>(s) << 5) | classes[static_cast<unsigned char>(c)]] & ~ends_keyword;
        return s;
    }

    bool word_at(std::uint32_t id, const char* at) const
    {
        const char* w = word_text_.data() + word_start_[id];
        const std::size_t n = word_start_[id + 1] - word_start_[id];
        for (std::size_t i = 0; i < n; ++i) {
            const char t = at[i];
            if (w[i] == '_' ? t != '_' : (t | 0x20) != w[i])
                return false;
        }
        return true;
    }

    struct found_t {
        std::size_t end;
        std::size_t length;
        int value;
    };

    template <typename Found>
    void scan_filtered(std::string_view text, Found& found) const
    {
        const char* data = text.data();
        const std::size_t n = text.size();
        const std::size_t last = n - min_length_;
        const std::size_t tail_at = min_length_ - 4;
        // Occurrences found by start, released by end (shorter first at the
        // same end) once no later start can end at or before them.
        std::vector<found_t> held;
        auto release = [&](std::size_t before) {
            std::size_t k = 0;
            while (k < held.size() && held[k].end < before)
                found(held[k++].value);
            held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(k));
        };
        auto candidate = [&](std::size_t p) {
            if (!held.empty())
                release(p + min_length_ - 1);
            const std::uint32_t bucket = bucket_of(gram_hash(text_gram(data + p)));
            for (std::uint32_t b = bucket_[bucket]; b < bucket_[bucket + 1]; ++b) {
                const std::uint32_t id = ids_[b];
                const std::size_t length = word_start_[id + 1] - word_start_[id];
                if (p + length > n || !word_at(id, data + p))
                    continue;
                const found_t f{p + length - 1, length, static_cast<int>(word_value_[id])};
                auto at = held.end();
                while (at != held.begin() &&
                       ((at - 1)->end > f.end || ((at - 1)->end == f.end && (at - 1)->length > f.length)))
                    --at;
                held.insert(at, f);
            }
        };
        // The tests of 64 positions go into masks without a branch (a
        // branch per position would be mispredicted at every few percent of
        // them); only the positions left in the mask are compared.
        const std::uint64_t* head = head_.data();
        const std::uint64_t* tail = tail_.data();
        const std::uint64_t* sample = sample_.data();
        const std::size_t stride = stride_;
        const unsigned shift = sample_shift_;
        const std::size_t last_sample = last + stride - 1;  // its gram still ends inside the text
        // Bit r: the sampled position block + r holds a keyword gram.
        auto sampled = [&](std::size_t block) {
            std::uint64_t hits = 0;
            if (block > last_sample)
                return hits;
            const std::size_t end = std::min<std::size_t>(64, last_sample + 1 - block);
            for (std::size_t r = (stride - block % stride) % stride; r < end; r += stride) {
                const std::uint32_t g = sample_hash(text_gram(data + block + r), shift);
                hits |= ((sample[g >> 6] >> (g & 63)) & 1u) << r;
            }
            return hits;
        };
        std::uint64_t hits = sampled(0);
        for (std::size_t block = 0; block <= last; block += 64) {
            const std::uint64_t next = sampled(block + 64);
            // Each hit makes the stride positions up to it possible starts,
            // reaching back from the next block into this one.
            unsigned __int128 starts = (static_cast<unsigned __int128>(next) << 64) | hits;
            std::size_t covered = 1;
            for (; covered * 2 <= stride; covered *= 2)
                starts |= starts >> covered;
            if (covered < stride)
                starts |= starts >> (stride - covered);
            std::uint64_t mask = static_cast<std::uint64_t>(starts);
            if (last - block < 63)
                mask &= (std::uint64_t{2} << (last - block)) - 1;
            hits = next;
            std::uint64_t confirmed = 0;
            while (mask != 0) {
                const auto i = static_cast<std::size_t>(__builtin_ctzll(mask));
                mask &= mask - 1;
                const std::uint32_t h = gram_hash(text_gram(data + block + i));
                const std::uint32_t t = gram_hash(text_gram(data + block + i + tail_at));
                confirmed |= ((head[h >> 6] >> (h & 63)) & (tail[t >> 6] >> (t & 63)) & 1u) << i;
            }
            while (confirmed != 0) {
                candidate(block + static_cast<std::size_t>(__builtin_ctzll(confirmed)));
                confirmed &= confirmed - 1;
            }
        }
        release(n);
    }

    constexpr std::uint32_t step(std::uint32_t s, char c) const
    {
        return table_[(static_cast<std::size_t>(s & ~ends_keyword) << 5) | classes[static_cast<unsigned char>(c)]];
    }

    template <typename Found>
    void scan_lanes(std::string_view text, Found& found) const
    {
        const std::size_t chunk = text.size() / lanes;
        std::array<std::size_t, lanes> at{}, begin{}, end{};
        std::array<std::uint32_t, lanes> state{};
        std::array<std::vector<std::uint32_t>, lanes> hits;
        std::size_t longest = 0;
        for (std::size_t j = 0; j < lanes; ++j) {
            begin[j] = j * chunk;
            end[j] = j + 1 == lanes ? text.size() : (j + 1) * chunk;
            at[j] = begin[j] > warm_up ? begin[j] - warm_up : 0;
            longest = std::max(longest, end[j] - at[j]);
        }
        const char* data = text.data();
        // All lanes in step while every one has bytes left, then each alone.
        std::size_t common = longest;
        for (std::size_t j = 0; j < lanes; ++j)
            common = std::min(common, end[j] - at[j]);
        for (std::size_t i = 0; i < common; ++i) {
            for (std::size_t j = 0; j < lanes; ++j) {
                const std::uint32_t t = table_[(static_cast<std::size_t>(state[j]) << 5) |
                                               classes[static_cast<unsigned char>(data[at[j] + i])]];
                state[j] = t & ~ends_keyword;
                if (t & ends_keyword) [[unlikely]] {
                    if (at[j] + i >= begin[j])
                        hits[j].push_back(state[j]);
                }
            }
        }
        for (std::size_t j = 0; j < lanes; ++j) {
            for (std::size_t k = at[j] + common; k < end[j]; ++k) {
                const std::uint32_t t =
                    table_[(static_cast<std::size_t>(state[j]) << 5) | classes[static_cast<unsigned char>(data[k])]];
                state[j] = t & ~ends_keyword;
                if ((t & ends_keyword) && k >= begin[j]) [[unlikely]]
                    hits[j].push_back(state[j]);
            }
        }
        for (std::size_t j = 0; j < lanes; ++j)
            for (const std::uint32_t s : hits[j])
                emit(s, found);
    }

    template <typename Found>
    constexpr void emit(std::uint32_t s, Found& found) const
    {
        std::array<int, 64> chain{};
        std::size_t n = 0;
        for (std::uint32_t t = values_[s] >= 0 ? s : dict_[s]; t != no_state && n < chain.size(); t = dict_[t])
            chain[n++] = values_[t];
        while (n > 0)
            found(chain[--n]);
    }

    template <typename Forms>
    static constexpr void build(const Forms& forms, typename Storage::states_t& states)
    {
        keyword_state_t root;
        root.next.fill(no_state);
        states.push_back(root);
        std::uint32_t max_depth = 0;
        for (const auto& form : forms) {
            if (form.text.size() > 63)
                throw "keyword automaton: keyword too long";
            std::uint32_t s = 0;
            for (const char c : form.text) {
                const auto k = static_cast<std::size_t>(keyword_class(static_cast<unsigned char>(c)));
                if (k == 0)
                    throw "keyword automaton: keywords hold letters and underscores only";
                if (states[s].next[k] == no_state) {
                    keyword_state_t child;
                    child.next.fill(no_state);
                    child.depth = states[s].depth + 1;
                    max_depth = child.depth > max_depth ? child.depth : max_depth;
                    states.push_back(child);
                    states[s].next[k] = static_cast<std::uint32_t>(states.size() - 1);
                }
                s = states[s].next[k];
            }
            states[s].value = form.value;
        }
        // By depth: a state's failure state is shallower, so its transitions
        // are complete when the state is reached.
        for (std::uint32_t d = 0; d <= max_depth; ++d) {
            for (std::size_t s = 0; s < states.size(); ++s) {
                if (states[s].depth != d)
                    continue;
                states[s].next[0] = 0;
                for (std::size_t k = 1; k < keyword_classes; ++k) {
                    const std::uint32_t t = states[s].next[k];
                    const std::uint32_t via_fail = s == 0 ? 0 : states[states[s].fail].next[k];
                    if (t == no_state) {
                        states[s].next[k] = via_fail;
                        continue;
                    }
                    states[t].fail = via_fail;
                    states[t].dict = states[via_fail].value >= 0 ? via_fail : states[via_fail].dict;
                }
            }
        }
    }

    // Renumbers the states shallowest first, so that the states a scan
    // spends its time in share a few cache lines, and packs the
    // transitions into one table.
    constexpr void flatten(const typename Storage::states_t& states)
    {
        const std::size_t n = states.size();
        typename Storage::links_t order;
        typename Storage::links_t renumber;
        renumber.resize(n);
        order.resize(n);
        std::size_t filled = 0;
        order[filled++] = 0;
        for (std::size_t head = 0; head < filled; ++head) {
            const std::uint32_t s = order[head];
            renumber[s] = static_cast<std::uint32_t>(head);
            for (std::size_t k = 1; k < keyword_classes; ++k) {
                const std::uint32_t t = states[s].next[k];
                // One level deeper is only ever the trie child, whose one
                // parent this is: every state is queued once.
                if (t != 0 && states[t].depth == states[s].depth + 1)
                    order[filled++] = t;
            }
        }
        table_.resize(n * keyword_stride);
        values_.resize(n);
        dict_.resize(n);
        for (std::size_t s = 0; s < n; ++s) {
            const std::uint32_t r = renumber[s];
            values_[r] = states[s].value;
            dict_[r] = states[s].dict == no_state ? no_state : renumber[states[s].dict];
            for (std::size_t k = 0; k < keyword_stride; ++k) {
                const std::uint32_t t = k < keyword_classes ? states[s].next[k] : 0;
                const bool ends = states[t].value >= 0 || states[t].dict != no_state;
                table_[r * keyword_stride + k] = renumber[t] | (ends ? ends_keyword : 0);
            }
        }
    }

    typename Storage::table_t table_;
    typename Storage::values_t values_;
    typename Storage::links_t dict_;
    typename Storage::bits_t head_;
    typename Storage::bits_t tail_;
    typename Storage::bits_t sample_;
    std::size_t stride_ = 1;
    unsigned sample_shift_ = 32 - min_sample_bits;
    typename Storage::words_t bucket_;      // first entry of ids_ per head-gram hash, and one past the last
    typename Storage::words_t ids_;         // keyword ids by head-gram hash
    typename Storage::words_t word_start_;  // offsets into word_text_, one more than there are keywords
    typename Storage::words_t word_value_;
    typename Storage::texts_t word_text_;  // the keywords, letters lowered
    std::size_t min_length_ = 0;
    std::size_t max_length_ = 0;
    bool filtered_ = false;
};

template <std::size_t N>
using fixed_keyword_automaton_t = basic_keyword_automaton_t<fixed_keyword_storage_t<N>>;
using keyword_automaton_t = basic_keyword_automaton_t<dynamic_keyword_storage_t>;

}  // namespace ks::legacy::rules::conditions
