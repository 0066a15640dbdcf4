/*
 * Backs hook_functions with a constant static table, so the returned span never dangles.
 */
#include "daemon/hook_functions.hpp"

namespace ks::service {
namespace {

using enum hook_function_class_t;

constexpr hook_function_t functions[] = {
    {"_G.print", non_blocking},
};

}  // namespace

std::span<const hook_function_t> hook_functions()
{
    return functions;
}

}  // namespace ks::service
