-- Argument handling of the part methods: the raw function runs protected so
-- that its argument errors name the method, which Lua cannot know here.
local pcall, type, error, select = pcall, type, error, select
return function(ctx, name, raw)
  if name == "repack" then
    local message
    return function(what)
      if message == nil then message = ctx.message end
      local kind = type(what)
      if kind == "nil" then
        raw()
      elseif kind == "string" then
        raw(what)
      elseif kind == "function" then
        for _, path in what do raw(path) end
      else
        error("bad argument #1 to 'repack' (string or iterator function expected, got " .. kind .. ")", 2)
      end
    end
  end
  local message
  return function(...)
    local ok, result = pcall(raw, ...)
    if not ok then
      if type(result) == "string" then
        local first, last = result:find("'?'", 1, true)
        if first then result = result:sub(1, first - 1) .. "'" .. name .. "'" .. result:sub(last + 1) end
        error(result, 2)
      end
      error(result, 0)
    end
    if result and message == nil then message = ctx.message end
  end
end
