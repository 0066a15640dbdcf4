// Module zarnex.regex: yes/no tests of text against ICU regular expressions.
//
//   local re = require "zarnex.regex"
//   if re.search({"^viagra", "casino"}, ctx.message.subject, re.ignore_case) then ... end
#pragma once

struct lua_State;

namespace zx::lua::regex {

// Registers "zarnex.regex" for require; no global.
void open(lua_State* state);

// match(patterns, text [, flags]) -> true when the whole text matches one pattern.
int match(lua_State* state);
// search(patterns, text [, flags]) -> true when one pattern matches anywhere.
int search(lua_State* state);

}  // namespace zx::lua::regex
