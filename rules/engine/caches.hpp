// Per-request caches of the sibling-backed conditions: one threat scan per
// part and one URL categorisation per message, shared by every condition of
// the request and turned into variables of the reduced rule set at its end.
#pragma once

#include "rules/mime/message.hpp"

#include "scan_report.pb.h"
#include "url_category.pb.h"

#include <boost/optional.hpp>

#include <functional>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace ks::legacy::rules {

class se_cache_t {
public:
    struct entry_t {
        zx::ScanReport report;
        std::string text;  // the cured content; empty when the scan returned none
    };
    using visitor_t =
        std::function<void(const std::string& key, const zx::ScanReport& report, const std::string& text)>;

    boost::optional<entry_t> find(const std::string& key) const;
    // Replaces an entry of the same key.
    void insert(const std::string& key, entry_t entry);
    // In the map's order; an empty function throws std::bad_function_call.
    void for_each(const visitor_t& visit) const;
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }

private:
    std::unordered_map<std::string, entry_t> entries_;
};

using url_categories_t = std::unordered_set<zx::UrlCategory>;
// Header text-part index ("5.1") to the categories of its URLs.
using header_categories_t = std::map<std::string, url_categories_t>;

class zxs_cache_t {
public:
    struct entry_t {
        mime::entity_ptr part;
        header_categories_t headers;
        url_categories_t body;
    };
    using visitor_t = std::function<void(const mime::entity_ptr& part, const header_categories_t& headers,
                                         const url_categories_t& body)>;

    void add(mime::entity_ptr part, header_categories_t headers, url_categories_t body);
    void for_each(const visitor_t& visit) const;
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }

private:
    std::list<entry_t> entries_;
};

}  // namespace ks::legacy::rules
