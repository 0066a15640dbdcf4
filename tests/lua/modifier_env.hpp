// Shared by the modifier and repacker tests: a script environment whose ctx
// holds a fixture message and its modifier, a configuration and translation
// table the repacker reads, and dump() rendering a modifications() table.
#pragma once

#include <lua.hpp>

#include <memory>
#include <string>

#include "kestrad_config.pb.h"
#include "lua/kestrad.hpp"
#include "lua/modifier.hpp"
#include "lua/names.hpp"
#include "tests/lua/message_env.hpp"

namespace ks::lua::test {

constexpr char dump_code[] = R"lua(
function dump(t)
  local keys = {}
  for k in pairs(t) do keys[#keys + 1] = tostring(k) end
  table.sort(keys)
  local out = { "keys=" .. table.concat(keys, ",") }
  for _, key in ipairs { "added_fields", "changed_fields", "inserted_fields" } do
    for i, f in ipairs(t[key] or {}) do
      out[#out + 1] = key .. "[" .. i .. "]=" .. (f.index and (f.index .. ",") or "") .. f.name .. ":" .. f.value
    end
  end
  if t["~applied_action"] then out[#out + 1] = "applied=" .. t["~applied_action"] end
  return table.concat(out, "\n")
end
)lua";

class modifier_env_t : public message_env_t {
public:
    modifier_env_t()
    {
        ks::gmime::initialize();  // tests build parts before any message is parsed
        lua_pushlightuserdata(L, &config);
        zx::lua::registry_set(L, ks::lua::names::kestrad_config);
        lua_pushlightuserdata(L, &strings);
        zx::lua::registry_set(L, ks::lua::names::template_strings);
        run(L, dump_code);
        config.set_templates_dir(std::string(KS_SOURCE_DIR) + "/templates");
        config.mutable_report_languages()->add_item("en");
    }

    // Sets the globals m (the message), ctx (holding message and modifier).
    std::shared_ptr<ks::lua::kestrad::mime_message_t> setup(const std::string& fixture)
    {
        auto message = load(fixture);
        lua_newtable(L);
        lua_getglobal(L, "m");
        lua_setfield(L, -2, "message");
        ks::lua::kestrad::modifier::push_modifier(L, -1, "milter", message);
        lua_setfield(L, -2, "modifier");
        lua_setglobal(L, "ctx");
        return message;
    }

    zx::KestradConfig config;
    ks::lua::kestrad::template_strings_t strings;
};

// The body of a stored message: everything after the empty line that ends the header.
inline std::string body_of(std::string_view raw)
{
    const auto end = raw.find("\r\n\r\n");
    return end == std::string_view::npos ? std::string() : std::string(raw.substr(end + 4));
}

}  // namespace ks::lua::test
