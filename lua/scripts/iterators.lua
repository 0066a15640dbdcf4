-- Iterators over parts, files, threats, scan reports and URLs, with their
-- filter tables, and the DKIM signature search. The walks over several
-- levels are generators of a tagged coroutine library, so asynchronous reads
-- inside them (scan reports, URL categories) yield through them to the hook.
local fnmatch, regex_match = ...
local co = require "coroutine.make"()
local zarnex = require "zarnex"
local type, pairs, ipairs, next, tostring, error = type, pairs, ipairs, next, tostring, error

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
  elseif type(filter) ~= "table" or next(filter) ~= nil then
    -- An empty filter, what a call without one passes, has nothing to build.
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

-- The parts below root, root first, depth first, with their paths. A plain
-- iterator, not a generator: a yield costs the hook an unwinding of the C
-- stack, and a part's children are read only once the loop has had it.
local function parts(root)
  local pending, paths, n = { root }, { "/" }, 1
  local last, last_path
  return function()
    if last ~= nil then
      local children = last.part
      if children then
        for i = #children, 1, -1 do
          n = n + 1
          pending[n], paths[n] = children[i], last_path .. i .. "/"
        end
      end
    end
    if n == 0 then
      last = nil
      return nil
    end
    last, last_path = pending[n], paths[n]
    pending[n], paths[n] = nil, nil
    n = n - 1
    return last, last_path
  end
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
  local next_part = parts(part)
  return function()
    repeat
      local p, path = next_part()
      if p == nil or accepted(preds, p) then return p, path end
    until false
  end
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
