#include "rules/conditions/pattern.hpp"

#include "rules/conditions/limits.hpp"

#include <list>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace ks::legacy::rules::conditions {
namespace {

// Clients send the same rule sets check after check, and compiling a pattern
// costs more than searching a message with it. A compiled pattern is
// immutable and shares its program on copy; a pattern that fails to compile
// is not kept, so it fails again at every use.
class pattern_cache_t {
public:
    boost::u32regex get(const std::string& pattern)
    {
        if (auto found = index_.find(pattern); found != index_.end()) {
            order_.splice(order_.begin(), order_, found->second);
            return found->second->second;
        }
        boost::u32regex re = boost::make_u32regex(pattern.begin(), pattern.end(),
                                                  boost::regex_constants::perl | boost::regex_constants::icase);
        if (pattern.size() > max_cached_pattern_size)
            return re;
        if (order_.size() >= max_cached_patterns) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
        order_.emplace_front(pattern, re);
        index_.emplace(order_.front().first, order_.begin());
        return re;
    }

private:
    using entry_t = std::pair<std::string, boost::u32regex>;
    std::list<entry_t> order_;  // most recently used first
    std::unordered_map<std::string_view, std::list<entry_t>::iterator> index_;
};

}  // namespace

boost::u32regex compile_pattern(const std::string& pattern)
{
    // Per thread: conditions run on the event loop, but nothing here may
    // assume it.
    static thread_local pattern_cache_t cache;
    return cache.get(pattern);
}

bool search_pattern(const boost::u32regex& re, const std::string& subject)
{
    return boost::u32regex_search(subject.begin(), subject.end(), re);
}

}  // namespace ks::legacy::rules::conditions
