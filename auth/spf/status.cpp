/*
 * Turns status and identity values into static strings, which callers never free.
 */
#include "auth/spf/status.hpp"

namespace ks::spf {

const char* status_name(status_t status) noexcept
{
    // Indexed by the enumerator's value, so the order must follow status_t: 4 gives softfail.
    static const char* const names[] = {"none", "neutral", "pass", "fail", "softfail", "temperror", "permerror"};
    const int i = static_cast<int>(status);
    return i >= 0 && i < 7 ? names[i] : "undefined";
}

const char* identity_name(identity_t identity) noexcept
{
    switch (identity) {
    case helo:
        return "helo";
    case mailfrom:
        return "mailfrom";
    }
    return "undefined";
}

}  // namespace ks::spf
