local hook = ...
return function(ctx)
  local result = hook(ctx)
  if type(result) == "table" then
    if not result.modifications then
      if result.action == "accept" then
        result.modifications = ctx.modifier.modifications()
      else
        -- A discard or tempfail carries no changes: a message the hook
        -- found unreadable, and decided without, must not turn its verdict
        -- into a hook error here.
        local ok, modifications = pcall(function() return ctx.modifier.modifications() end)
        if ok then result.modifications = modifications end
      end
    elseif result.modifications.new_body then
      local _ = ctx.message
    end
  end
  return result
end
