#include "smtp/pipeline/verdict.hpp"

#include <ostream>

namespace ks::smtp::proc {

const char* verdict_name(const verdict_t& v) noexcept
{
    switch (v.index()) {
    case 1:
        return "DISCARD";
    case 2:
        return "TEMPFAIL";
    default:
        // A valueless variant has no alternative to name; ACCEPT is what it was built from first.
        return "ACCEPT";
    }
}

std::ostream& operator<<(std::ostream& out, const verdict_t& v)
{
    return out << verdict_name(v);
}

}  // namespace ks::smtp::proc
