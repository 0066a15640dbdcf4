/*
 * Both functions hand peer text to one escaper and differ only in the flag for line feeds.
 */
#include "filters/common/log_text.hpp"

#include "foundation/log_escape.hpp"

namespace ks::filters {

std::string printable(std::string_view text)
{
    return ks::util::log_escape(text, true);
}

std::string printable_line(std::string_view text)
{
    return ks::util::log_escape(text);
}

}  // namespace ks::filters
