// Per-request caches that let several conditions of one rule set share one
// threat scan per part and one URL categorisation per message.
#pragma once

#include "scan_report.pb.h"
#include "url_category.pb.h"

#include <boost/optional.hpp>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace ks::legacy::mime {
class entity_t;
}

namespace ks::legacy::rules {

// Scan reports keyed by the index of the scanned part.
class se_cache_t {
public:
    struct entry_t {
        zx::ScanReport report;
        std::string text;  // the part as cured by the scanner; empty when none
    };
    using visitor_t = std::function<void(const std::string& key, const zx::ScanReport& report,
                                         const std::string& text)>;

    boost::optional<entry_t> find(const std::string& key) const;
    // Replaces an entry of the same key.
    void insert(const std::string& key, entry_t entry);
    // In the map's order; an empty visitor throws std::bad_function_call.
    void for_each(const visitor_t& visit) const;
    bool empty() const { return entries_.empty(); }

private:
    std::unordered_map<std::string, entry_t> entries_;
};

// URL categories of the message, per part, in the order the parts were added.
class zxs_cache_t {
public:
    using categories_t = std::set<zx::UrlCategory>;
    // Header text-part index -> categories found in that text part.
    using header_map_t = std::map<std::string, categories_t>;
    using visitor_t = std::function<void(const std::shared_ptr<mime::entity_t>& part, const header_map_t& headers,
                                         const categories_t& body)>;

    void add(std::shared_ptr<mime::entity_t> part, header_map_t headers, categories_t body);
    void for_each(const visitor_t& visit) const;

private:
    struct entry_t {
        std::shared_ptr<mime::entity_t> part;
        header_map_t headers;
        categories_t body;
    };
    std::vector<entry_t> entries_;
};

} // namespace ks::legacy::rules
