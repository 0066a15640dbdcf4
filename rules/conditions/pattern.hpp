// Unicode patterns of the MIME conditions: Perl syntax over code points,
// case-insensitive, searched anywhere in a UTF-8 subject.
#pragma once

#include <boost/regex/icu.hpp>

#include <boost/optional.hpp>

#include <string>
#include <vector>

namespace ks::legacy::rules::conditions {

// Throws boost::regex_error for a pattern Boost rejects.
boost::u32regex compile_pattern(const std::string& pattern);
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
