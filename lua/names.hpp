// Registry keys of the kestrad modules, in one place: module runtimes, service
// pointers, embedded functions and metatables (the framework's and the zarnex
// modules' are in lua/zx/names.hpp).
#pragma once

namespace ks::lua::names {

// The registry is one table for the whole Lua state, so each string here has to be unique: two
// equal ones would share a slot, and the later store would replace the earlier value.
inline constexpr char make_files_iterator[] = "ks.lua.kestrad.make_files_iterator";
inline constexpr char make_parts_iterator[] = "ks.lua.kestrad.make_parts_iterator";
inline constexpr char make_threats_iterator[] = "ks.lua.kestrad.make_threats_iterator";
inline constexpr char make_scan_reports_iterator[] = "ks.lua.kestrad.make_scan_reports_iterator";
inline constexpr char make_urls_iterator[] = "ks.lua.kestrad.make_urls_iterator";
inline constexpr char has_valid_signature[] = "ks.lua.kestrad.has_valid_signature";
inline constexpr char dns_resolver[] = "ks.lua.kestrad.dns_resolver";
inline constexpr char spam_scanner[] = "ks.lua.kestrad.spam_scanner";
inline constexpr char virus_scanner[] = "ks.lua.kestrad.virus_scanner";
inline constexpr char healer[] = "ks.lua.kestrad.healer";
inline constexpr char url_checker[] = "ks.lua.kestrad.url_checker";
inline constexpr char tavrix_analyzer[] = "ks.lua.kestrad.tavrix_analyzer";
inline constexpr char search_header[] = "ks.lua.kestrad.search_header";
inline constexpr char search_part[] = "ks.lua.kestrad.search_part";
// Holds a bare pointer that make_repacker() casts to const zx::KestradConfig*. Nothing checks the
// type, so whoever stores it must store exactly that. Without an entry an empty configuration is
// used.
inline constexpr char kestrad_config[] = "ks.lua.kestrad.kestrad_config";
// Read like kestrad_config, but cast to const template_strings_t*, with empty strings as the
// fallback.
inline constexpr char template_strings[] = "ks.lua.kestrad.template_strings";
// The value the chunk returned in init(), not the chunk. Called with the raw cure and the raw
// repack, in that order, it returns one function.
inline constexpr char cure_or_repack[] = "ks.lua.kestrad.cure_or_repack";
// Called with the message object when the script set no repack_message. The strings "threat",
// "url" and "spam" select a reason; anything else counts as custom.
inline constexpr char deduce_repack_reason[] = "ks.lua.kestrad.deduce_repack_reason";
inline constexpr char make_modifications_wrapper[] = "ks.lua.kestrad.make_modifications_wrapper";
inline constexpr char make_spf_check_helper[] = "ks.lua.kestrad.make_spf_check_helper";
inline constexpr char make_url_in_categories[] = "ks.lua.kestrad.make_url_in_categories";
inline constexpr char list_search[] = "ks.lua.kestrad.list_search";
inline constexpr char list_all_match[] = "ks.lua.kestrad.list_all_match";
// Called with ctx, the method's name and the raw function; what it returns is the method the
// script gets. Used for the part_ methods and repack.
inline constexpr char wrap_modifier[] = "ks.lua.kestrad.wrap_modifier";
// Takes the same three arguments as wrap_modifier, but is used for cure and cure_or_repack.
inline constexpr char wrap_cure[] = "ks.lua.kestrad.wrap_cure";
inline constexpr char spf_check[] = "ks.lua.kestrad.spf_check";
inline constexpr char gather_authentication_results[] = "ks.lua.kestrad.gather_authentication_results";
// The prefix changes here, but the last component still equals the constant's name, as it does
// throughout this list, so a key seen in the registry leads straight to its constant.
inline constexpr char process_runner[] = "ks.lua.subprocess.process_runner";
inline constexpr char store[] = "ks.lua.store.store";

inline constexpr char dkim_signature_metatable[] = "ks.lua.kestrad.dkim_signature_metatable";
inline constexpr char mime_body_metatable[] = "ks.lua.kestrad.mime_body_metatable";
inline constexpr char mime_message_metatable[] = "ks.lua.kestrad.mime_message_metatable";
inline constexpr char mime_part_metatable[] = "ks.lua.kestrad.mime_part_metatable";
// Carries the __gc that destroys the modifier. init() has to store it before push_modifier() is
// called, or the userdata would never be destroyed.
inline constexpr char modifier_metatable[] = "ks.lua.kestrad.modifier_metatable";
inline constexpr char spam_report_metatable[] = "ks.lua.kestrad.spam_report_metatable";
inline constexpr char url_metatable[] = "ks.lua.kestrad.url_metatable";
inline constexpr char raw_url_metatable[] = "ks.lua.kestrad.raw_url_metatable";
inline constexpr char smtp_context_metatable[] = "ks.lua.kestrad.smtp_context_metatable";
inline constexpr char milter_context_metatable[] = "ks.lua.kestrad.milter_context_metatable";
inline constexpr char rspamd_context_metatable[] = "ks.lua.kestrad.rspamd_context_metatable";
inline constexpr char spamd_report_context_metatable[] = "ks.lua.kestrad.spamd_report_context_metatable";

// Where lua_t::apply (daemon/lua.cpp) stores the loaded hooks and the
// entrances' make_driver (daemon/smtp.cpp, daemon/milter.cpp) finds them.
inline constexpr char smtp_hook_function[] = "ks.service.util.smtp_hook_function";
inline constexpr char milter_hook_function[] = "ks.service.util.milter_hook_function";
inline constexpr char rspamd_hook_function[] = "ks.service.util.rspamd_hook_function";
inline constexpr char spamd_report_hook_function[] = "ks.service.util.spamd_report_hook_function";

inline constexpr char garbage_pacer[] = "ks.lua.policy.garbage_pacer";
// Only the suffix keeps this slot apart from garbage_pacer.
inline constexpr char garbage_pacer_metatable[] = "ks.lua.policy.garbage_pacer_metatable";
inline constexpr char garbage_sentinel_metatable[] = "ks.lua.policy.garbage_sentinel_metatable";
inline constexpr char parse_worker_metatable[] = "ks.lua.policy.parse_worker_metatable";

}  // namespace ks::lua::names
