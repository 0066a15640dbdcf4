/*
 * Finds a registrable domain by cutting the host into labels, counting from the right how many
 * form the public suffix, and returning the text from one label further left. The count comes from
 * binary searches over three sorted tables: plain suffixes, wildcard parents, then exceptions,
 * where a later table can change the result of an earlier one. compare_labels must agree with the
 * order in which those tables are sorted. The category converters are independent of this.
 */
#include "clients/url/public_suffix.hpp"

#include "clients/url/public_suffix_table.hpp"

#include "list.pb.h"
#include "url_category.pb.h"

#include <algorithm>
#include <vector>

namespace ks::url {

int compare_labels(std::string_view a, std::string_view b) noexcept
{
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Bytes compare as unsigned, so those above 0x7F order after ASCII; a signed comparison
        // would put them first and the binary search could miss rows.
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y + 32);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

namespace {

using detail::public_suffix_row_t;

// Whether the table holds exactly the suffix of the first k labels (right to left).
bool holds(const public_suffix_row_t* rows, std::size_t count, const std::vector<std::string_view>& labels,
           std::size_t k)
{
    // Slots from k on stay empty and are compared too, so {uk, co} does not match a row for uk
    // alone. k must not exceed the 4 slots of a row.
    public_suffix_row_t probe{};
    for (std::size_t i = 0; i < k; ++i)
        probe.labels[i] = labels[i];
    auto less = [](const public_suffix_row_t& a, const public_suffix_row_t& b) {
        for (std::size_t i = 0; i < a.labels.size(); ++i)
            if (const int c = compare_labels(a.labels[i], b.labels[i]))
                return c < 0;
        return false;
    };
    return std::binary_search(rows, rows + count, probe, less);
}

}  // namespace

void category_flags_to_list(zx::UrlCategoryList& list, const category_flags_t& flags)
{
    for (std::size_t v = 0; v < flags.size(); ++v)
        if (flags[v])
            list.add_item(static_cast<zx::UrlCategory>(v));
}

void category_set_to_flags(const std::set<zx::UrlCategory>& set, category_flags_t& flags)
{
    for (const auto c : set)
        if (c >= 0 && static_cast<std::size_t>(c) < flags.size())
            flags[static_cast<std::size_t>(c)] = true;
}

}  // namespace ks::url

std::string public_suffix_find(std::string_view host)
{
    using namespace ks::url::detail;
    if (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    if (host.empty())
        return {};
    // Labels right to left, each with its start in the host.
    std::vector<std::string_view> labels;
    std::vector<std::size_t> starts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= host.size(); ++i)
        if (i == host.size() || host[i] == '.') {
            labels.push_back(host.substr(start, i - start));
            starts.push_back(start);
            start = i + 1;
        }
    std::reverse(labels.begin(), labels.end());
    std::reverse(starts.begin(), starts.end());
    const std::size_t n = labels.size();
    if (n == 1 || labels[0].empty())
        return std::string(host.substr(starts[0]));
    // Rules only ever match non-empty labels.
    std::size_t usable = 0;
    while (usable < n && usable < 4 && !labels[usable].empty())
        ++usable;
    std::size_t suffix = 1;
    for (std::size_t k = 2; k <= usable; ++k)
        if (ks::url::holds(public_suffix_rows, public_suffix_rows_size, labels, k))
            suffix = k;
    // A parent of k labels makes a suffix of k + 1, so one more non-empty label must exist;
    // std::max keeps a longer plain suffix.
    for (std::size_t k = 1; k + 1 <= usable && k < 4; ++k)
        if (ks::url::holds(public_suffix_wildcards, public_suffix_wildcards_size, labels, k))
            suffix = std::max(suffix, k + 1);
    // Runs last because an exception overrides both other tables: its k labels are registrable
    // themselves, so the suffix shrinks to k - 1.
    for (std::size_t k = 2; k <= usable; ++k)
        if (ks::url::holds(public_suffix_exceptions, public_suffix_exceptions_size, labels, k))
            suffix = k - 1;
    // The host has no label left of its suffix, and starts[suffix] would be out of range.
    if (n <= suffix)
        return std::string(host);
    return std::string(host.substr(starts[suffix]));
}
