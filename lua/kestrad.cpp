/*
 * Fills the Lua registry, one key per value, with what the scripted mail objects look up later.
 * Embedded chunks take one of two ways: run_chunk executes the chunk at once and its results are
 * stored, while store_compiled keeps the compiled function uncalled. A chunk that fails to compile
 * or run ends init with a std::runtime_error, and the keys set before it stay set.
 */
#include "lua/kestrad.hpp"

#include <memory>
#include <stdexcept>

#include "lua/zx/lua_api.hpp"
#include "lua/scripts.hpp"
#include "lua/authentication_results.hpp"
#include "lua/dkim.hpp"
#include "lua/zx/dnsxl.hpp"
#include "lua/mime_body.hpp"
#include "lua/mime_message.hpp"
#include "lua/mime_part.hpp"
#include "lua/modifier.hpp"
#include "lua/zx/regex.hpp"
#include "lua/url_object.hpp"
#include "lua/state_helpers.hpp"
#include "lua/names.hpp"
#include "spam_report.pb.h"

namespace ks::lua::kestrad {
namespace {

// Compiles code under name and runs it with the args pushed by push_args,
// leaving results values on the stack. The chunks are program text and fixed.
void run_chunk(lua_State* state, const char* name, const char* code, int args, int results)
{
    if (zx::lua::load_chunk(state, name, code) != LUA_OK)
        throw std::runtime_error(zx::lua::error_text(state));
    // The function was loaded on top of its arguments, but lua_pcall wants it below them. With
    // args 2 the stack goes from (a, b, f) to (f, a, b); with args 0 the insert at -1 changes
    // nothing.
    lua_insert(state, -args - 1);
    if (lua_pcall(state, args, results, 0) != LUA_OK)
        throw std::runtime_error(zx::lua::error_text(state));
}

// The chunk's body runs when the stored function is called, not during init; a syntax error still
// shows here.
void store_compiled(lua_State* state, const char* name, const char* code, const char* key)
{
    if (zx::lua::load_chunk(state, name, code) != LUA_OK)
        throw std::runtime_error(zx::lua::error_text(state));
    zx::lua::registry_set(state, key);
}

// T must be the exact type held in the userdata, because the destructor is chosen by T alone.
template <class T>
void gc_metatable(lua_State* state, const char* key)
{
    lua_createtable(state, 0, 1);
    lua_pushcfunction(state, &zx::lua::userdata_destructor<T>);
    lua_setfield(state, -2, "__gc");
    zx::lua::registry_set(state, key);
}

}  // namespace

void init(lua_State* state, const zx::KestradConfig* config, const template_strings_t* template_strings)
{
    lua_pushcfunction(state, &fnmatch);
    lua_pushcfunction(state, &zx::lua::regex::match);
    run_chunk(state, "iterators_code", ks::lua::scripts::iterators, 2, 6);
    // Results are stored from the top of the stack down, the reverse of the order in which the
    // chunk returns them: the sixth goes to has_valid_signature, the first to make_files_iterator.
    // A change to the chunk's return list needs the same change here.
    zx::lua::registry_set(state, names::has_valid_signature);
    zx::lua::registry_set(state, names::make_urls_iterator);
    zx::lua::registry_set(state, names::make_scan_reports_iterator);
    zx::lua::registry_set(state, names::make_threats_iterator);
    zx::lua::registry_set(state, names::make_parts_iterator);
    zx::lua::registry_set(state, names::make_files_iterator);

    lua_pushcfunction(state, &zx::lua::regex::match);
    lua_pushinteger(state, 1);
    run_chunk(state, "search_header", ks::lua::scripts::search_header, 2, 1);
    zx::lua::registry_set(state, names::search_header);

    run_chunk(state, "search_part", ks::lua::scripts::search_part, 0, 1);
    zx::lua::registry_set(state, names::search_part);

    // Light userdata is a bare address that Lua never frees, which suits a borrowed pointer. The
    // cast is needed because the call takes a plain void pointer.
    lua_pushlightuserdata(state, const_cast<zx::KestradConfig*>(config));
    zx::lua::registry_set(state, names::kestrad_config);
    lua_pushlightuserdata(state, const_cast<template_strings_t*>(template_strings));
    zx::lua::registry_set(state, names::template_strings);

    gc_metatable<std::shared_ptr<mime_body_t>>(state, names::mime_body_metatable);
    gc_metatable<std::shared_ptr<mime_message_t>>(state, names::mime_message_metatable);
    gc_metatable<std::shared_ptr<mime_part_t>>(state, names::mime_part_metatable);
    gc_metatable<std::shared_ptr<zx::SpamReport>>(state, names::spam_report_metatable);
    open_url_metatables(state);
    open_dkim(state);
    open_authentication_results(state);

    lua_pushcfunction(state, &ks::lua::kestrad::unconst);
    run_chunk(state, "deduce_repack_reason", ks::lua::scripts::deduce_repack_reason, 1, 1);
    zx::lua::registry_set(state, names::deduce_repack_reason);

    store_compiled(state, "make_modifications_wrapper", ks::lua::scripts::make_modifications_wrapper,
                   names::make_modifications_wrapper);

    run_chunk(state, "make_spf_check_helper", ks::lua::scripts::make_spf_check_helper, 0, 1);
    zx::lua::registry_set(state, names::make_spf_check_helper);

    store_compiled(state, "make_url_in_category", ks::lua::scripts::make_url_in_category,
                   names::make_url_in_categories);
    store_compiled(state, "search", ks::lua::scripts::search, names::list_search);
    store_compiled(state, "all_match", ks::lua::scripts::all_match, names::list_all_match);

    modifier::init(state);
    // The module reaches the resolver through the registry at call time.
    zx::lua::dnsxl::open(state);
}

}  // namespace ks::lua::kestrad
