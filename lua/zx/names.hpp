// Registry keys of the framework and of the zarnex, dnsxl and lookup modules.
#pragma once

namespace zx::lua::names {

// The strings themselves are the keys: new_userdata and test_userdata look metatables up by this
// text, so two constants with equal text would share one registry slot and one module would
// overwrite the other's value.
inline constexpr char regid_state[] = "zx.lua.regid_state";
inline constexpr char make_const[] = "zx.lua.make_const";
inline constexpr char coroutine_tag[] = "zx.lua.coroutine_tag";
inline constexpr char regex_cache[] = "zx.lua.regex_cache";
// Must be registered before the cache userdata is made, since new_userdata reads the metatable
// from the registry at once; without it the cache's __gc would not run.
inline constexpr char regex_cache_metatable[] = "zx.lua.regex_cache_metatable";
inline constexpr char coroutine[] = "zx.lua.coroutine";
inline constexpr char exception_ptr_metatable[] = "zx.lua.exception_ptr_metatable";
inline constexpr char framework_chunks[] = "zx.lua.framework_chunks";

inline constexpr char io_service[] = "zx.lua.zarnex.io_service";
inline constexpr char future_metatable[] = "zx.lua.zarnex.future_metatable";
inline constexpr char ip_address_metatable[] = "zx.lua.zarnex.ip_address_metatable";
inline constexpr char tcp_endpoint_metatable[] = "zx.lua.zarnex.tcp_endpoint_metatable";
inline constexpr char steady_timer_ptr_metatable[] = "zx.lua.zarnex.steady_timer_ptr_metatable";

inline constexpr char dnsxl_resolver[] = "zx.lua.dnsxl.resolver";
inline constexpr char lookup_delegate[] = "zx.lua.lookup.delegate";

}  // namespace zx::lua::names
