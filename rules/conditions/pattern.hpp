// Unicode patterns of the MIME conditions: Perl syntax over code points,
// case-insensitive, searched anywhere in a UTF-8 subject.
#pragma once

#include <boost/regex/icu.hpp>

#include <boost/optional.hpp>

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ks::legacy::rules::conditions {

// Throws boost::regex_error for a pattern Boost rejects. Compiled patterns
// are kept between checks (a pattern_cache_t per thread).
boost::u32regex compile_pattern(const std::string& pattern);

// Compiled patterns by their text, at most `capacity`, the least recently
// used dropped first. Clients send the same rule sets check after check, and
// compiling a pattern costs more than searching a message with it. A pattern
// that fails to compile is not kept, so it fails again at every use; one
// longer than `longest` is compiled at each use.
class pattern_cache_t {
public:
    pattern_cache_t(std::size_t capacity, std::size_t longest) : capacity_(capacity), longest_(longest) {}
    pattern_cache_t(const pattern_cache_t&) = delete;
    pattern_cache_t& operator=(const pattern_cache_t&) = delete;

    // Throws boost::regex_error as compile_pattern does.
    boost::u32regex get(const std::string& pattern);
    bool holds(const std::string& pattern) const { return index_.count(pattern) != 0; }
    std::size_t size() const { return order_.size(); }

private:
    using entry_t = std::pair<std::string, boost::u32regex>;
    std::size_t capacity_;
    std::size_t longest_;
    std::list<entry_t> order_;  // most recently used first; keys of index_ point into it
    std::unordered_map<std::string_view, std::list<entry_t>::iterator> index_;
};
// Boost's complexity limit bounds a search that would backtrack without end:
// it throws std::runtime_error instead, which fails the one condition.
bool search_pattern(const boost::u32regex& re, const std::string& subject);

// The patterns of one evaluation, each compiled when it is first needed and
// kept for the rest of the evaluation: a pattern is still reported only when
// a search reaches it, but no longer compiled again for every subject.
class lazy_patterns_t {
public:
    explicit lazy_patterns_t(std::size_t count) : compiled_(count) {}

    // Throws boost::regex_error, at each call, for a pattern Boost rejects.
    const boost::u32regex& get(std::size_t i, const std::string& pattern)
    {
        if (!compiled_[i])
            compiled_[i] = compile_pattern(pattern);
        return *compiled_[i];
    }

private:
    std::vector<boost::optional<boost::u32regex>> compiled_;
};

}  // namespace ks::legacy::rules::conditions
