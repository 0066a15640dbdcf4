// Translation tables of the configured texts that notices show (the contacts
// line, a rule's custom repack string): one table per language, read from
// templates_dir / "translations" / <language>.strings.
#pragma once

#include <boost/filesystem/path.hpp>

#include <map>
#include <string>
#include <vector>

namespace ks::legacy::templates {

// language -> configured text -> translated text; the strings service's
// tables have this type.
using tables_t = std::map<std::string, std::map<std::string, std::string>>;

// Reads the translation file of every language, in order. A language without
// a file gets no table; within a file the first value of a key wins and an
// empty key is ignored. Throws boost::system::system_error ("Cannot open file
// <path> for reading", "Cannot read file <path>") with the errno value, or
// std::runtime_error ("Cannot parse file <path>: <parser text>", with
// "Unexpected EOF" for a file that ends inside a statement or comment).
tables_t load_translations(const boost::filesystem::path& templates_dir, const std::vector<std::string>& languages);

// The translation of `text` for `language`, or `text` itself when the
// language has no table or the table does not hold it.
std::string translate(const tables_t& tables, const std::string& language, const std::string& text);

}  // namespace ks::legacy::templates
