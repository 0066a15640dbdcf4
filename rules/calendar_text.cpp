/*
 * Joins folded calendar lines by editing the caller's string in place, then returns a copy of it.
 */
#include "rules/calendar_text.hpp"

#include <boost/algorithm/string/predicate.hpp>

namespace ks::legacy {

std::string unfold_calendar_text(std::string_view subtype, std::string& text)
{
    if (!boost::algorithm::iequals(subtype, std::string_view("calendar")))
        return text;
    std::string::size_type at = 0;
    while ((at = text.find("\n ", at)) != std::string::npos) {
        if (at > 0 && text[at - 1] == '\r') {
            text.erase(at - 1, 3);
            // The text after the fold now starts one place earlier; stepping back finds a fold
            // that follows directly: "a\r\n \n b" becomes "ab".
            at -= 1;
        } else {
            text.erase(at, 2);
        }
    }
    return text;
}

}  // namespace ks::legacy
