/*
 * Keeps parsed keys in a list ordered by use, with a map from name to list node, so that look-up,
 * renewal and eviction need no scan. List and map must change together: each entry has one map
 * element pointing at it.
 */
#include "auth/dkim/key_cache.hpp"

#include "auth/dkim/limits.hpp"

#include <algorithm>

namespace ks::dkim {

key_cache_t::key_cache_t(std::size_t capacity) : capacity_(capacity) {}

std::shared_ptr<const key_record_t> key_cache_t::find(const std::string& name, clock_t::time_point now)
{
    const auto it = by_name_.find(name);
    if (it == by_name_.end())
        return nullptr;
    const list_t::iterator entry = it->second;
    // The expiry instant itself counts as expired: a key added with a TTL of 300 s is served at
    // 299 s and dropped at 300 s.
    if (entry->expires <= now) {
        entries_.erase(entry);
        by_name_.erase(it);
        return nullptr;
    }
    // Moving the node by splice keeps its iterator valid, so by_name_ needs no update.
    entries_.splice(entries_.begin(), entries_, entry);
    return entry->key;
}

void key_cache_t::add(const std::string& name, std::shared_ptr<const key_record_t> key, std::chrono::seconds ttl,
                      clock_t::time_point now)
{
    ttl = std::min(ttl, std::chrono::seconds(key_cache_max_ttl_seconds));
    if (ttl <= std::chrono::seconds::zero() || !key || capacity_ == 0)
        return;
    if (const auto it = by_name_.find(name); it != by_name_.end()) {
        entries_.erase(it->second);
        by_name_.erase(it);
    }
    entries_.push_front({name, std::move(key), now + ttl});
    by_name_.emplace(name, entries_.begin());
    if (entries_.size() > capacity_) {
        // The map element goes first, because its name is read from the node that pop_back
        // destroys.
        by_name_.erase(entries_.back().name);
        entries_.pop_back();
    }
}

key_cache_t& loop_key_cache()
{
    static key_cache_t cache(key_record_cache_entries);
    return cache;
}

}  // namespace ks::dkim
