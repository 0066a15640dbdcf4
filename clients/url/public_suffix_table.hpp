// The generated public-suffix rows: each a suffix of up to four labels,
// right to left (label 1 is the top-level label), absent labels empty, sorted
// label by label with compare_labels.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace ks::url::detail {

struct public_suffix_row_t {
    std::array<std::string_view, 4> labels;
};

// Plain suffixes; parents of wildcard rules (every label below one is a
// suffix); exception rules (not a suffix, though a wildcard covers them).
extern const public_suffix_row_t public_suffix_rows[];
extern const std::size_t public_suffix_rows_size;
extern const public_suffix_row_t public_suffix_wildcards[];
extern const std::size_t public_suffix_wildcards_size;
extern const public_suffix_row_t public_suffix_exceptions[];
extern const std::size_t public_suffix_exceptions_size;

}  // namespace ks::url::detail
