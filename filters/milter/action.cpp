/*
 * One table gives each kind of modification its action bit and its name, and the functions look it
 * up by variant index. Its rows must therefore stay in the order of modification_t.
 */
#include "filters/milter/action.hpp"

#include "filters/milter/protocol.hpp"

namespace ks::milter {

namespace {

struct requirement_t {
    std::uint32_t bit;
    const char* name;
};

// Indexed by the alternative of modification_t.
constexpr requirement_t requirements[] = {
    {action_bit::add_recipients, "ADDRCPT"},   {action_bit::delete_recipients, "DELRCPT"},
    {action_bit::change_body, "REPLBODY"},     {action_bit::add_headers, "ADDHEADER"},
    {action_bit::change_headers, "CHGHEADER"}, {action_bit::add_headers, "INSHEADER"},
};
// Stops the build when a row is missing or extra, but not when two rows are swapped.
static_assert(std::size(requirements) == std::variant_size_v<modification_t>);

}  // namespace

std::uint32_t required_action(const modification_t& m) noexcept
{
    return requirements[m.index()].bit;
}

const char* modification_name(const modification_t& m) noexcept
{
    return requirements[m.index()].name;
}

bool allowed(const modification_t& m, std::uint32_t actions) noexcept
{
    // An insheader_t has index 5 and needs add_headers, so it passes even where change_headers was
    // not negotiated.
    return (actions & required_action(m)) != 0;
}

std::string not_allowed_text(const modification_t& m)
{
    return std::string(modification_name(m)) + " action is not allowed by the client";
}

}  // namespace ks::milter
