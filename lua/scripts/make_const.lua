-- The read-only proxy maker; compiled into every state and run once, so the
-- weak-keyed proxy cache lives in its closure. Library functions are captured
-- at load so scripts that replace globals cannot break proxies.
local setmetatable, getmetatable, rawget, rawequal, type, tostring, next, error, sub =
  setmetatable, debug.getmetatable, rawget, rawequal, type, tostring, next, error, string.sub
local cache = setmetatable({}, { __mode = "k" })

local function hidden(key)
  if type(key) ~= "string" then return false end
  local c = sub(key, 1, 1)
  return c == "~" or c == "_"
end

-- The metamethods are shared by every proxy, which finds its table in its
-- own metatable: a proxy costs two tables, not two and six closures.
local make_const, index

local function target(proxy)
  return rawget(getmetatable(proxy), "object")
end

local function is_proxy(value)
  local mt = type(value) == "table" and getmetatable(value)
  return type(mt) == "table" and rawequal(rawget(mt, "__index"), index)
end

index = function(proxy, key)
  if hidden(key) then return nil end
  local value = target(proxy)[key]
  if type(value) == "table" then return make_const(value) end
  return value
end

local function newindex(proxy, key, value)
  if not hidden(key) then
    local obj = target(proxy)
    local omt = getmetatable(obj)
    if type(omt) == "table" and rawget(omt, "__newindex") ~= nil then
      obj[key] = value
      return
    end
  end
  error("Table modification is not allowed", 2)
end

local function concat(first, second)
  if is_proxy(second) then return first .. target(second) end
  return target(first) .. second
end

local function text(proxy) return tostring(target(proxy)) end
local function length(proxy) return #target(proxy) end

local function pairs_of(proxy)
  local obj = target(proxy)
  local function step(_, key)
    local k = key
    repeat
      k = next(obj, k)
    until k == nil or not hidden(k)
    if k == nil then return nil end
    return k, proxy[k]
  end
  return step, proxy
end

make_const = function(obj)
  local proxy = cache[obj]
  if proxy ~= nil then return proxy end
  proxy = setmetatable({}, {
    __metatable = true,
    object = obj,
    __index = index,
    __newindex = newindex,
    __concat = concat,
    __tostring = text,
    __len = length,
    __pairs = pairs_of,
  })
  cache[obj] = proxy
  return proxy
end
return make_const
