// URL objects: the URLs found in a Subject field or a text body, decoded,
// with the URL as written behind `raw`, and the URL-category check that the
// first read of `categories` or `legal_url` starts and every reader shares.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "clients/url/url.hpp"

struct lua_State;

namespace ks::lua::kestrad {

// Pushes an array with one URL object per URL of text, in text order. The
// owner keeps whatever holds the text alive as long as the URLs. A body's
// text of the subtype "calendar" is unfolded first.
void push_url_list(lua_State* state, std::string text, std::shared_ptr<const void> owner, bool from_header,
                   std::string_view subtype);

// Scripts' name of a zx::UrlCategory value (adult_content); empty when undefined.
const std::string& url_category_name(int value);

// The __gc metatables of URL and raw URL userdata, into the registry.
void open_url_metatables(lua_State* state);

// Folded lines of calendar text joined (CR LF or LF, then a space or tab).
std::string unfold_calendar_text(std::string text, std::string_view subtype);

// The computed fields of a URL object, as the hook API reference lists them.
std::vector<std::string> url_field_names();

}  // namespace ks::lua::kestrad
