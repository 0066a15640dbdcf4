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
