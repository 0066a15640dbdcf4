/*
 * Lifts the soft descriptor limit to the hard one, which needs no privilege, and reports every
 * outcome, failure included, only in the returned text.
 */
#include "daemon/descriptor_limit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace ks::service {
namespace {

std::string text(rlim_t value)
{
    return value == RLIM_INFINITY ? std::string("unlimited") : std::to_string(value);
}

}  // namespace

std::string raise_descriptor_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return std::string("Open descriptor limit unknown: getrlimit: ") + std::strerror(errno);
    if (limit.rlim_cur == limit.rlim_max)
        return "Open descriptor limit: " + text(limit.rlim_cur) + " (the hard limit)";
    // Kept because the field is overwritten next: the success text names the old value, and after
    // a failed call it is still the limit in force.
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return "Open descriptor limit: " + text(before) + " (cannot raise it to the hard limit " +
               text(limit.rlim_max) + ": " + std::strerror(errno) + ")";
    return "Open descriptor limit: " + text(limit.rlim_cur) + " (the hard limit; raised from " + text(before) + ")";
}

}  // namespace ks::service
