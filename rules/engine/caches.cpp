/*
 * Holds the results one request has gathered so that its conditions can share them. One cache is a
 * hash map in which a repeated key replaces its entry, the other a list that keeps every addition
 * in arrival order.
 */
#include "rules/engine/caches.hpp"

namespace ks::legacy::rules {

boost::optional<se_cache_t::entry_t> se_cache_t::find(const std::string& key) const
{
    const auto it = entries_.find(key);
    if (it == entries_.end())
        return boost::none;
    // The caller gets a copy, so a later insert under the same key does not change what it holds.
    return it->second;
}

void se_cache_t::insert(const std::string& key, entry_t entry)
{
    entries_.insert_or_assign(key, std::move(entry));
}

void se_cache_t::for_each(const visitor_t& visit) const
{
    if (!visit)
        throw std::bad_function_call();
    for (const auto& [key, entry] : entries_)
        visit(key, entry.report, entry.text);
}

void zxs_cache_t::add(mime::entity_ptr part, header_categories_t headers, url_categories_t body)
{
    entries_.push_back({std::move(part), std::move(headers), std::move(body)});
}

void zxs_cache_t::for_each(const visitor_t& visit) const
{
    if (!visit)
        throw std::bad_function_call();
    for (const auto& entry : entries_)
        visit(entry.part, entry.headers, entry.body);
}

}  // namespace ks::legacy::rules
