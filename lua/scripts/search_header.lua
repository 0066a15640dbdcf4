local match, ignore_case = ...
local ipairs = ipairs
return function(patterns, header)
  for _, field in ipairs(header.field) do
    if match(patterns, field.name .. ": " .. field.value.decoded, ignore_case) then return true end
  end
  return false
end
