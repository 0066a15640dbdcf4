// Names of zip entries: every name that comes from mail is cut down to a safe
// base name, then made unique within its archive by counting per stem
// (report.pdf, report(1).pdf, report(2).pdf).
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace ks::legacy::repacker {

// Longest entry name, in bytes, before a counter is added.
inline constexpr std::size_t max_entry_name = 255;

// The last element of `name` under either separator ("/" or "\"), without a
// drive prefix; control characters and ":" become "_"; "." and ".." become
// empty; at most max_entry_name bytes, cut at a UTF-8 boundary, keeping a
// short extension.
std::string safe_entry_name(std::string_view name);

class entry_namer_t {
public:
    entry_namer_t();

    // The safe form of `name`, numbered when its stem was seen before or when
    // the result would repeat a name already handed out.
    std::string unique_name(std::string_view name);

private:
    std::unordered_map<std::string, unsigned> counters_;
    std::unordered_set<std::string> used_;
};

}  // namespace ks::legacy::repacker
