local url = ...
return function(categories)
  if type(categories) == "string" then
    categories = { categories }
  elseif type(categories) ~= "table" then
    return false
  end
  -- Nothing can match: reading url.categories would start a check for nothing.
  if categories[1] == nil then return false end
  local have = url.categories
  for _, wanted in ipairs(categories) do
    for i = 1, #have do
      if have[i] == wanted then return true end
    end
  end
  return false
end
