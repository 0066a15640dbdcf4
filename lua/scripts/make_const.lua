-- The read-only proxy maker; compiled into every state and run once, so the
-- weak-keyed proxy cache lives in its closure. Library functions are captured
-- at load so scripts that replace globals cannot break proxies.
local setmetatable, getmetatable, rawget, type, tostring, next, error, sub =
  setmetatable, debug.getmetatable, rawget, type, tostring, next, error, string.sub
local cache = setmetatable({}, { __mode = "k" })

local function hidden(key)
  if type(key) ~= "string" then return false end
  local c = sub(key, 1, 1)
  return c == "~" or c == "_"
end

local make_const
make_const = function(obj)
  local proxy = cache[obj]
  if proxy ~= nil then return proxy end
  local mt = { __metatable = true, object = obj }
  proxy = setmetatable({}, mt)
  mt.__index = function(_, key)
    if hidden(key) then return nil end
    local value = obj[key]
    if type(value) == "table" then return make_const(value) end
    return value
  end
  mt.__newindex = function(_, key, value)
    if not hidden(key) then
      local omt = getmetatable(obj)
      if type(omt) == "table" and rawget(omt, "__newindex") ~= nil then
        obj[key] = value
        return
      end
    end
    error("Table modification is not allowed", 2)
  end
  mt.__concat = function(first, second)
    if second == proxy then return first .. obj end
    return obj .. second
  end
  mt.__tostring = function() return tostring(obj) end
  mt.__len = function() return #obj end
  mt.__pairs = function(p)
    local function step(_, key)
      local k = key
      repeat
        k = next(obj, k)
      until k == nil or not hidden(k)
      if k == nil then return nil end
      return k, p[k]
    end
    return step, p
  end
  cache[obj] = proxy
  return proxy
end
return make_const
