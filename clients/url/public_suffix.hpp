// Reduction of a host name to its registrable domain (the part one
// registrant controls), over the public-suffix table built into the daemon,
// and the two converters between URL-category flag arrays and lists.
#pragma once

#include <array>
#include <set>
#include <string>
#include <string_view>

namespace zx {
class UrlCategoryList;
enum UrlCategory : int;
}  // namespace zx

// The registrable domain of the host: the longest public suffix that ends it
// (a top-level label alone counts as one) with one label more, as a suffix
// of the host's text in its own letter case. A host that is itself a suffix,
// or a single label, is returned whole; one trailing "." is ignored.
std::string public_suffix_find(std::string_view host);

namespace ks::url {

// One flag per zx::UrlCategory value 0 to 20.
using category_flags_t = std::array<bool, 21>;

// Appends every value whose flag is set, ascending; items already there stay.
void category_flags_to_list(zx::UrlCategoryList& list, const category_flags_t& flags);
// Sets the flag of every value in the set; values outside 0 to 20 are ignored.
void category_set_to_flags(const std::set<zx::UrlCategory>& set, category_flags_t& flags);

// Byte by byte after ASCII lower-casing; a proper prefix orders first.
int compare_labels(std::string_view a, std::string_view b) noexcept;

}  // namespace ks::url
