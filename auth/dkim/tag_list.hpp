// The tag=value lists of DKIM-Signature fields and key records (RFC 6376
// section 3.2), and the colon- or space-separated lists inside tag values.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ks::dkim {

// Names compare as bytes: tag names are case-sensitive.
using tag_list_t = std::map<std::string, std::string>;

// std::runtime_error "Invalid tag list", or the duplicate-tag text.
tag_list_t parse_tag_list(std::string_view text);
std::vector<std::string> split_list(std::string_view text);

}  // namespace ks::dkim
