// The keyword automaton against a naive matcher: random keyword sets and
// texts that reach every scan path (the plain walk, the parallel lanes for
// short keywords, the sampled and filtered scan for long ones).
#include "rules/conditions/keyword_automaton.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace ks::legacy::rules::conditions;

char fold(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

std::string folded(std::string_view s)
{
    std::string out(s);
    for (auto& c : out)
        c = fold(c);
    return out;
}

// Every occurrence by the byte it ends at, shorter first at the same byte;
// of keywords equal but for letter case the last one given holds.
std::vector<int> naive_scan(const std::vector<keyword_form_t>& forms, const std::string& text)
{
    std::map<std::string, int> value;
    for (const auto& f : forms)
        value[folded(f.text)] = f.value;
    std::set<std::size_t> lengths;
    for (const auto& [word, v] : value)
        lengths.insert(word.size());
    const std::string lower = folded(text);
    std::vector<int> out;
    for (std::size_t end = 1; end <= lower.size(); ++end)
        for (const std::size_t length : lengths) {
            if (length > end)
                break;
            const auto it = value.find(lower.substr(end - length, length));
            if (it != value.end())
                out.push_back(it->second);
        }
    return out;
}

struct round_t {
    const char* name;
    std::string alphabet;  // of the keywords and of most of the text
    std::size_t keywords;
    std::size_t shortest;
    std::size_t longest;
    std::vector<std::size_t> sizes;  // text sizes
};

TEST(KeywordAutomaton, AgreesWithNaiveMatcherOnRandomSets)
{
    // Small alphabets give deep overlaps and nested keywords; the sizes sit
    // around the thresholds of the scan paths and the 64-byte blocks of the
    // filtered scan; the longest keywords need the widest sampling stride.
    const round_t rounds[] = {
        {"tiny alphabet, short words", "ab", 40, 1, 6, {0, 1, 7, 255, 256, 300, 70000}},
        {"short words, lanes", "abcd", 300, 2, 7, {5000, 65536, 70001}},
        {"underscores", "ab_", 80, 3, 9, {300, 1000, 66000}},
        {"four letters and up", "abc", 150, 4, 10, {255, 256, 257, 319, 320, 321, 383, 5000}},
        {"filtered, nested", "abcd_", 200, 4, 16, {256, 1000, 70000}},
        {"filtered, long shortest", "ab", 60, 12, 30, {400, 9000}},
        {"widest stride", "abcdefghijklmnopqrstuvwxyz", 300, 20, 63, {256, 3000, 20000}},
        {"whole alphabet", "abcdefghijklmnopqrstuvwxyz_", 2000, 4, 15, {256, 100000}},
        {"one keyword", "ab", 1, 5, 5, {256, 700}},
    };
    // Bytes that end every partial match, some of them equal to a letter or
    // the underscore but for one bit.
    const std::string breakers = std::string(" -7@[`{\x7F\xC1\xDF\xE1", 11) + std::string(1, '\0');
    std::mt19937 random(20);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    for (const auto& round : rounds) {
        for (int trial = 0; trial < 3; ++trial) {
            std::vector<std::string> words;
            for (std::size_t i = 0; i < round.keywords; ++i) {
                std::string w;
                const std::size_t length = round.shortest + pick(round.longest - round.shortest + 1);
                for (std::size_t k = 0; k < length; ++k)
                    w += round.alphabet[pick(round.alphabet.size())];
                // Mixed case, so that some keywords repeat but for case.
                for (auto& c : w)
                    if (pick(4) == 0)
                        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                words.push_back(w);
            }
            std::vector<keyword_form_t> forms;
            for (std::size_t i = 0; i < words.size(); ++i)
                forms.push_back({words[i], static_cast<int>(i)});
            const keyword_automaton_t automaton(forms);
            for (const std::size_t size : round.sizes) {
                std::string text;
                while (text.size() < size) {
                    const auto r = pick(40);
                    if (r < 4) {
                        std::string w = words[pick(words.size())];
                        for (auto& c : w) {
                            if (pick(2) == 0)
                                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                            else if (pick(2) == 0)
                                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                        }
                        text += w;
                    } else if (r < 6) {
                        text += breakers[pick(breakers.size())];
                    } else {
                        text += round.alphabet[pick(round.alphabet.size())];
                    }
                }
                text.resize(size);
                // A heap block of exactly the text's size, so that the
                // sanitizer build catches a read past its end.
                const std::vector<char> exact(text.begin(), text.end());
                std::vector<int> got;
                automaton.scan(std::string_view(exact.data(), exact.size()), [&](int v) { got.push_back(v); });
                const auto want = naive_scan(forms, text);
                ASSERT_EQ(got, want) << round.name << ", trial " << trial << ", text of " << size << " bytes";
                if (size >= 5000) {
                    EXPECT_FALSE(want.empty()) << round.name;
                }
            }
        }
    }
}

TEST(KeywordAutomaton, FixedStorageAgreesWithNaiveMatcher)
{
    // The storage the name matchers build at compile time, filled at run
    // time here from random sets small enough for it.
    std::mt19937 random(21);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    const std::string alphabet = "aBc_";
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<std::string> words(1 + pick(12));
        for (auto& w : words)
            for (std::size_t k = 0, n = 1 + pick(10); k < n; ++k)
                w += alphabet[pick(alphabet.size())];
        std::vector<keyword_form_t> forms;
        for (std::size_t i = 0; i < words.size(); ++i)
            forms.push_back({words[i], static_cast<int>(i)});
        const auto automaton = std::make_unique<fixed_keyword_automaton_t<256>>(forms);
        std::string text;
        for (std::size_t i = 0, n = pick(2000); i < n; ++i)
            text += pick(10) == 0 ? '-' : alphabet[pick(alphabet.size())];
        std::vector<int> got;
        automaton->scan(text, [&](int v) { got.push_back(v); });
        ASSERT_EQ(got, naive_scan(forms, text)) << "trial " << trial;
    }
}

TEST(KeywordAutomaton, RefusesKeywordsItCannotHold)
{
    // Other bytes could never match (they end every partial match), and the
    // lanes' warm-up assumes keywords shorter than 64 bytes.
    const std::vector<keyword_form_t> rows[] = {
        {{"free mail", 1}},
        {{"drug5", 1}},
        {{std::string_view("abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijkl", 64), 1}},
    };
    for (const auto& forms : rows)
        EXPECT_ANY_THROW(keyword_automaton_t{forms}) << forms[0].text;
    const std::vector<keyword_form_t> longest = {
        {std::string_view("abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijk", 63), 1}};
    EXPECT_NO_THROW(keyword_automaton_t{longest});
}

}  // namespace
