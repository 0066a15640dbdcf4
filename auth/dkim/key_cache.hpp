// Parsed DKIM key records by key query name, each kept while its DNS answer
// may be (its TTL, capped): the same few selectors sign most mail, and a
// look-up and a parse per message cost more than an Ed25519 check.
#pragma once

#include "auth/dkim/key_record.hpp"

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

namespace ks::dkim {

class key_cache_t {
public:
    using clock_t = std::chrono::steady_clock;

    explicit key_cache_t(std::size_t capacity);

    // Null when the name is not held or its time is up.
    std::shared_ptr<const key_record_t> find(const std::string& name, clock_t::time_point now);
    // A TTL of 0 keeps nothing; an entry for the same name is replaced.
    void add(const std::string& name, std::shared_ptr<const key_record_t> key, std::chrono::seconds ttl,
             clock_t::time_point now);
    std::size_t size() const { return entries_.size(); }

private:
    struct entry_t {
        std::string name;
        std::shared_ptr<const key_record_t> key;
        clock_t::time_point expires;
    };
    using list_t = std::list<entry_t>;

    std::size_t capacity_;
    list_t entries_;  // most recently used first
    std::unordered_map<std::string, list_t::iterator> by_name_;
};

// The event loop's cache: keys are looked up from there only.
key_cache_t& loop_key_cache();

}  // namespace ks::dkim
