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
