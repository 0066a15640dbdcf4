// Category and threat-type names in look-up answers: every occurrence of a
// name anywhere in the text, letters in either case, the optional
// underscore of two-word names written or left out.
#pragma once

#include <string>

namespace zx {
class UrlCategoryList;
class VirusTypeList;
}  // namespace zx

namespace ks::legacy::rules::conditions {

// Append one item per occurrence and return how many were appended.
int find_url_categories(const std::string& text, zx::UrlCategoryList* list);
int find_threat_categories(const std::string& text, zx::VirusTypeList* list);

}  // namespace ks::legacy::rules::conditions
