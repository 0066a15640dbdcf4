// The Lua chunks the daemon compiles into every state: one file each in
// lua/scripts/, where they read and lint as Lua; the build turns them into
// these NUL-terminated arrays (cmake/embed_lua.cmake).
#pragma once

namespace ks::lua::scripts {

extern const char all_match[];
extern const char coroutine_make[];
extern const char cure_or_repack[];
extern const char deduce_repack_reason[];
extern const char gather_authentication_results[];
extern const char iterators[];
extern const char make_const[];
extern const char make_modifications_wrapper[];
extern const char make_spf_check_helper[];
extern const char make_url_in_category[];
extern const char search[];
extern const char search_header[];
extern const char search_part[];
extern const char spf_check[];
extern const char wrap_cure[];
extern const char wrap_modifier[];

}  // namespace ks::lua::scripts
