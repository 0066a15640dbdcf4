#include "rules/conditions/pattern.hpp"

#include "rules/conditions/limits.hpp"

namespace ks::legacy::rules::conditions {

boost::u32regex pattern_cache_t::get(const std::string& pattern)
{
    if (auto found = index_.find(pattern); found != index_.end()) {
        order_.splice(order_.begin(), order_, found->second);
        return found->second->second;
    }
    // A compiled pattern is immutable and shares its program on copy.
    boost::u32regex re = boost::make_u32regex(pattern.begin(), pattern.end(),
                                              boost::regex_constants::perl | boost::regex_constants::icase);
    if (pattern.size() > longest_ || capacity_ == 0)
        return re;
    if (order_.size() >= capacity_) {
        index_.erase(order_.back().first);
        order_.pop_back();
    }
    order_.emplace_front(pattern, re);
    index_.emplace(order_.front().first, order_.begin());
    return re;
}

boost::u32regex compile_pattern(const std::string& pattern)
{
    // Per thread: conditions run on the event loop, but nothing here may
    // assume it.
    static thread_local pattern_cache_t cache(max_cached_patterns, max_cached_pattern_size);
    return cache.get(pattern);
}

bool search_pattern(const boost::u32regex& re, const std::string& subject)
{
    return boost::u32regex_search(subject.begin(), subject.end(), re);
}

}  // namespace ks::legacy::rules::conditions
