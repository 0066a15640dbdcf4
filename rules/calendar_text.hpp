// Text of a text/calendar part as the URL finder reads it.
#pragma once

#include <string>
#include <string_view>

namespace ks::legacy {

// A text/calendar body with its line folds ("\r\n " and "\n ") removed; other
// subtypes unchanged.
std::string unfold_calendar_text(std::string_view subtype, std::string& text);

}  // namespace ks::legacy
