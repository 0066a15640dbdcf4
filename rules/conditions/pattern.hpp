// Unicode patterns of the MIME conditions: Perl syntax over code points,
// case-insensitive, searched anywhere in a UTF-8 subject.
#pragma once

#include <boost/regex/icu.hpp>

#include <string>

namespace ks::legacy::rules::conditions {

// Throws boost::regex_error for a pattern Boost rejects.
boost::u32regex compile_pattern(const std::string& pattern);
// Boost's complexity limit bounds a search that would backtrack without end:
// it throws std::runtime_error instead, which fails the one condition.
bool search_pattern(const boost::u32regex& re, const std::string& subject);

} // namespace ks::legacy::rules::conditions
