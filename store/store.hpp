// The local key-value store as scripts and services see it: text values under keys, in named tables.
#pragma once

#include "foundation/async_worker.hpp"

#include <boost/optional.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace ks::store {

class store_t {
public:
    struct record_t {
        std::string value;
        std::int64_t ctime = 0;  // seconds since the epoch of the last put
    };

    virtual ~store_t() = default;

    // Every operation returns at once; results arrive on the event loop.
    virtual void exists(std::string table, std::string key, std::function<void(ks::util::result_t<bool>)> callback) = 0;
    virtual void get(std::string table, std::string key,
                     std::function<void(ks::util::result_t<boost::optional<record_t>>)> callback) = 0;
    virtual void put(std::string table, std::string key, std::string value) = 0;
    virtual void remove(std::string table, std::string key) = 0;
    virtual void count(std::string table, std::function<void(ks::util::result_t<unsigned long long>)> callback) = 0;
    // Deletes every record written before older_than (a time, not an age).
    virtual void drop(std::string table, unsigned long long older_than) = 0;
};

}  // namespace ks::store
