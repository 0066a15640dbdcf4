local type, error = type, error
return function(ctx, name, raw)
  return function(what)
    if what == nil then what = ctx.message.leaf_parts() end
    local kind = type(what)
    if kind == "string" then return raw(what) end
    if kind == "function" then
      local all = true
      for _, path in what do
        if not raw(path) then all = false end
      end
      return all
    end
    error("bad argument #1 to '" .. name .. "' (nil, string or iterator function expected, got " .. kind .. ")", 2)
  end
end
