#include "rules/conditions/pattern.hpp"

namespace ks::legacy::rules::conditions {

boost::u32regex compile_pattern(const std::string& pattern)
{
    return boost::make_u32regex(pattern.begin(), pattern.end(),
                                boost::regex_constants::perl | boost::regex_constants::icase);
}

bool search_pattern(const boost::u32regex& re, const std::string& subject)
{
    return boost::u32regex_search(subject.begin(), subject.end(), re);
}

}  // namespace ks::legacy::rules::conditions
