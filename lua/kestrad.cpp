#include "lua/kestrad.hpp"

#include <memory>
#include <stdexcept>

#include "lua/lua_api.hpp"
#include "lua/mime_body.hpp"
#include "lua/mime_message.hpp"
#include "lua/mime_part.hpp"
#include "lua/modifier.hpp"
#include "lua/regex.hpp"

namespace ks::lua::kestrad {
namespace {

// Iterators over parts, files, threats, scan reports and URLs, with their
// filter tables, and the DKIM signature search. Every walk is a generator of
// a tagged coroutine library, so asynchronous reads inside it (scan reports,
// URL categories) yield through it to the hook.
constexpr char iterators_code[] = R"lua(
local fnmatch, regex_match = ...
local co = require "coroutine.make"()
local zarnex = require "zarnex"
local type, pairs, ipairs, tostring, error = type, pairs, ipairs, tostring, error

local function as_array(value)
  if value ~= nil and type(value) ~= "table" then return { value } end
  return value
end

local function make_predicate(match, filter, field, obj_field)
  local match_set = as_array(filter[field])
  local mismatch_set = as_array(filter[field .. "_not"])
  if match_set == nil and mismatch_set == nil then return nil end
  return function(obj)
    local values
    if type(obj_field) == "function" then values = obj_field(obj) else values = obj[obj_field] end
    if type(values) ~= "table" then values = { values } end
    if #values == 0 then return match_set == nil end
    if mismatch_set then
      for _, pattern in ipairs(mismatch_set) do
        for _, value in ipairs(values) do
          if match(pattern, value) then return false end
        end
      end
    end
    if match_set then
      for _, pattern in ipairs(match_set) do
        for _, value in ipairs(values) do
          if match(pattern, value) then return true end
        end
      end
      return false
    end
    return true
  end
end

local function check_filter(filter, allowed)
  if type(filter) ~= "table" then
    error('Invalid type of argument "filter": expected table or function, got ' .. type(filter))
  end
  for key in pairs(filter) do
    if not allowed[key] then zarnex.warning("Invalid filter field " .. tostring(key)) end
  end
end

local function add(list, predicate)
  if predicate then list[#list + 1] = predicate end
end

local function accepted(predicates, candidate)
  for _, predicate in ipairs(predicates) do
    if not predicate(candidate) then return false end
  end
  return true
end

-- Predicates from a table filter through build, or the function filter itself.
local function predicates_of(filter, allowed, build, first)
  local list = {}
  if first then list[1] = first end
  if type(filter) == "function" then
    list[#list + 1] = filter
  else
    check_filter(filter, allowed)
    build(list, filter)
  end
  return list
end

local function keys(...)
  local set = {}
  for _, k in ipairs({ ... }) do set[k] = true end
  return set
end

local function walk(part, path)
  co.yield(part, path)
  local children = part.part
  if children then
    for i = 1, #children do walk(children[i], path .. i .. "/") end
  end
end

local function parts(root)
  return co.wrap(function() walk(root, "/") end)
end

local function scan_report_files(report)
  local items = report.item
  if items then
    for i = 1, #items do
      co.yield(items[i].object)
      scan_report_files(items[i])
    end
  end
end

local function viruses(report)
  local found = report.virus
  if found then
    for i = 1, #found do co.yield(found[i]) end
  end
  local items = report.item
  if items then
    for i = 1, #items do viruses(items[i]) end
  end
end

local function scan_reports(report)
  co.yield(report)
  local items = report.item
  if items then
    for i = 1, #items do scan_reports(items[i]) end
  end
end

local files_keys = keys("name", "name_not", "name_re", "name_re_not")
local function make_files_iterator(part, filter)
  local preds = predicates_of(filter, files_keys, function(list, f)
    add(list, make_predicate(fnmatch, f, "name", tostring))
    add(list, make_predicate(regex_match, f, "name_re", tostring))
  end)
  return co.wrap(function()
    for p, path in parts(part) do
      local body = p.body
      if body then
        local name = p.name
        if name and accepted(preds, name) then co.yield(name, path) end
        local report = body.scan_report
        if report then
          for file in co.wrap(function() scan_report_files(report) end) do
            if accepted(preds, file) then co.yield(file, path) end
          end
        end
      end
    end
  end)
end

local parts_keys = keys("name", "name_not", "name_re", "name_re_not", "content_type", "content_type_not",
  "content_disposition", "content_disposition_not")
local function make_parts_iterator(part, filter, predicate)
  local preds = predicates_of(filter, parts_keys, function(list, f)
    add(list, make_predicate(fnmatch, f, "name", "name"))
    add(list, make_predicate(regex_match, f, "name_re", "name"))
    add(list, make_predicate(fnmatch, f, "content_type", function(p)
      local ct = p.content_type
      if ct then return ct.type .. "/" .. ct.subtype end
    end))
    add(list, make_predicate(fnmatch, f, "content_disposition", function(p)
      local cd = p.content_disposition
      if cd then return cd.type end
    end))
  end, predicate)
  return co.wrap(function()
    for p, path in parts(part) do
      if accepted(preds, p) then co.yield(p, path) end
    end
  end)
end

local threats_keys = keys("category", "category_not")
local function make_threats_iterator(part, filter)
  local preds = predicates_of(filter, threats_keys, function(list, f)
    add(list, make_predicate(fnmatch, f, "category", "type"))
  end)
  return co.wrap(function()
    for p, path in parts(part) do
      local body = p.body
      if body then
        local report = body.scan_report
        if report then
          for threat in co.wrap(function() viruses(report) end) do
            if accepted(preds, threat) then co.yield(threat, path) end
          end
        end
      end
    end
  end)
end

local scan_reports_keys = keys("error", "error_not")
local function make_scan_reports_iterator(part, filter)
  local preds = predicates_of(filter, scan_reports_keys, function(list, f)
    add(list, make_predicate(fnmatch, f, "error", "error"))
  end)
  return co.wrap(function()
    for p in parts(part) do
      local body = p.body
      if body then
        local report = body.scan_report
        if report then
          for r in co.wrap(function() scan_reports(report) end) do
            if accepted(preds, r) then co.yield(r) end
          end
        end
      end
    end
  end)
end

local urls_keys = keys("category", "category_not", "host", "host_not", "text", "text_not")
local function make_urls_iterator(part, filter)
  local preds = predicates_of(filter, urls_keys, function(list, f)
    add(list, make_predicate(fnmatch, f, "category", "categories"))
    add(list, make_predicate(fnmatch, f, "host", "host"))
    add(list, make_predicate(fnmatch, f, "text", tostring))
  end)
  return co.wrap(function()
    for p, path in parts(part) do
      local fields = p.header.field
      for i = 1, #fields do
        local urls = fields[i].url
        if urls then
          for j = 1, #urls do
            if accepted(preds, urls[j]) then co.yield(urls[j], path) end
          end
        end
      end
      local body = p.body
      if body then
        local urls = body.url
        if urls then
          for j = 1, #urls do
            if accepted(preds, urls[j]) then co.yield(urls[j], path) end
          end
        end
      end
    end
  end)
end

local signature_keys = keys("domain", "domain_not")
local function has_valid_signature(dkim, filter)
  local preds = predicates_of(filter, signature_keys, function(list, f)
    add(list, make_predicate(fnmatch, f, "domain", "sdid"))
  end)
  local signatures = dkim.signature
  for i = 1, #signatures do
    local signature = signatures[i]
    if accepted(preds, signature) and signature.result.type == "pass" then return signature end
  end
  return nil
end

return make_files_iterator, make_parts_iterator, make_threats_iterator, make_scan_reports_iterator,
  make_urls_iterator, has_valid_signature
)lua";

constexpr char search_header_code[] = R"lua(
local match, ignore_case = ...
local ipairs = ipairs
return function(patterns, header)
  for _, field in ipairs(header.field) do
    if match(patterns, field.name .. ": " .. field.value.decoded, ignore_case) then return true end
  end
  return false
end
)lua";

constexpr char search_part_code[] = R"lua(
local search
search = function(patterns, part)
  local children = part.part
  if #children > 0 then
    for i = 1, #children do
      if search(patterns, children[i]) then return true end
    end
    return false
  end
  local body = part.body
  if body == nil then return false end
  return body.search(patterns)
end
return search
)lua";

constexpr char deduce_repack_reason_code[] = R"lua(
local unconst = ...
local rawget, type = rawget, type
local function trueget(t, field)
  if type(t) ~= "table" then return nil end
  return rawget(unconst(t), field)
end
return function(message)
  for part in message.leaf_parts() do
    local body = part.body
    if body and trueget(body, "scan_report") and part.has_threat() then return "threat" end
  end
  for part in message.parts() do
    local fields = part.header.field
    for i = 1, #fields do
      local urls = trueget(fields[i], "url")
      if urls then
        for j = 1, #urls do
          local categories = trueget(urls[j], "categories")
          if categories and #categories > 0 then return "url" end
        end
      end
    end
    local body = trueget(part, "body")
    local urls = body and trueget(body, "url")
    if urls then
      for j = 1, #urls do
        local categories = trueget(urls[j], "categories")
        if categories and #categories > 0 then return "url" end
      end
    end
  end
  local spam = trueget(message, "spam")
  if spam and spam.score >= 100 then return "spam" end
end
)lua";

constexpr char make_modifications_wrapper_code[] = R"lua(
local hook = ...
return function(ctx)
  local result = hook(ctx)
  if type(result) == "table" then
    if not result.modifications then
      result.modifications = ctx.modifier.modifications()
    elseif result.modifications.new_body then
      local _ = ctx.message
    end
  end
  return result
end
)lua";

constexpr char make_spf_check_helper_code[] = R"lua(
local weights = { fail = 7, pass = 6, softfail = 5, neutral = 4, none = 3, permerror = 2, temperror = 1 }
return function(spf)
  return function()
    local from = spf.from.status
    if from == "fail" or from == "pass" then return from end
    local helo = spf.helo.status
    if helo == "fail" or helo == "pass" then return helo end
    if (weights[from] or 0) >= (weights[helo] or 0) then return from end
    return helo
  end
end
)lua";

constexpr char make_url_in_category_code[] = R"lua(
local url = ...
return function(categories)
  if type(categories) == "string" then
    categories = { categories }
  elseif type(categories) ~= "table" then
    return false
  end
  local have = url.categories
  for _, wanted in ipairs(categories) do
    for i = 1, #have do
      if have[i] == wanted then return true end
    end
  end
  return false
end
)lua";

constexpr char search_code[] = R"lua(
local list = ...
local regex = require "zarnex.regex"
local match, ignore_case = regex.match, regex.ignore_case
return function(patterns)
  for _, value in ipairs(list) do
    if match(patterns, value, ignore_case) then return true end
  end
  return false
end
)lua";

constexpr char all_match_code[] = R"lua(
local list = ...
local regex = require "zarnex.regex"
local match, ignore_case = regex.match, regex.ignore_case
return function(patterns)
  for _, value in ipairs(list) do
    if not match(patterns, value, ignore_case) then return false end
  end
  return true
end
)lua";

// Compiles code under name and runs it with the args pushed by push_args,
// leaving results values on the stack. The chunks are program text and fixed.
void run_chunk(lua_State* state, const char* name, const char* code, int args, int results) {
    if (zx::lua::load_chunk(state, name, code) != LUA_OK)
        throw std::runtime_error(zx::lua::error_text(state));
    lua_insert(state, -args - 1);
    if (lua_pcall(state, args, results, 0) != LUA_OK)
        throw std::runtime_error(zx::lua::error_text(state));
}

void store_compiled(lua_State* state, const char* name, const char* code, const char* key) {
    if (zx::lua::load_chunk(state, name, code) != LUA_OK)
        throw std::runtime_error(zx::lua::error_text(state));
    zx::lua::registry_set(state, key);
}

template <class T>
void gc_metatable(lua_State* state, const char* key) {
    lua_createtable(state, 0, 1);
    lua_pushcfunction(state, &zx::lua::userdata_destructor<T>);
    lua_setfield(state, -2, "__gc");
    zx::lua::registry_set(state, key);
}

}  // namespace

void init(lua_State* state, const zx::KestradConfig* config, const template_strings_t* template_strings) {
    lua_pushcfunction(state, &fnmatch);
    lua_pushcfunction(state, &zx::lua::regex::match);
    run_chunk(state, "iterators_code", iterators_code, 2, 6);
    zx::lua::registry_set(state, names::has_valid_signature);
    zx::lua::registry_set(state, names::make_urls_iterator);
    zx::lua::registry_set(state, names::make_scan_reports_iterator);
    zx::lua::registry_set(state, names::make_threats_iterator);
    zx::lua::registry_set(state, names::make_parts_iterator);
    zx::lua::registry_set(state, names::make_files_iterator);

    lua_pushcfunction(state, &zx::lua::regex::match);
    lua_pushinteger(state, 1);
    run_chunk(state, "search_header", search_header_code, 2, 1);
    zx::lua::registry_set(state, names::search_header);

    run_chunk(state, "search_part", search_part_code, 0, 1);
    zx::lua::registry_set(state, names::search_part);

    lua_pushlightuserdata(state, const_cast<zx::KestradConfig*>(config));
    zx::lua::registry_set(state, names::kestrad_config);
    lua_pushlightuserdata(state, const_cast<template_strings_t*>(template_strings));
    zx::lua::registry_set(state, names::template_strings);

    gc_metatable<std::shared_ptr<mime_body_t>>(state, names::mime_body_metatable);
    gc_metatable<std::shared_ptr<mime_message_t>>(state, names::mime_message_metatable);
    gc_metatable<std::shared_ptr<mime_part_t>>(state, names::mime_part_metatable);

    lua_pushcfunction(state, &ks::lua::kestrad::unconst);
    run_chunk(state, "deduce_repack_reason", deduce_repack_reason_code, 1, 1);
    zx::lua::registry_set(state, names::deduce_repack_reason);

    store_compiled(state, "make_modifications_wrapper", make_modifications_wrapper_code,
                   names::make_modifications_wrapper);

    run_chunk(state, "make_spf_check_helper", make_spf_check_helper_code, 0, 1);
    zx::lua::registry_set(state, names::make_spf_check_helper);

    store_compiled(state, "make_url_in_category", make_url_in_category_code, names::make_url_in_categories);
    store_compiled(state, "search", search_code, names::list_search);
    store_compiled(state, "all_match", all_match_code, names::list_all_match);

    modifier::init(state);
}

}  // namespace ks::lua::kestrad
