local unconst = ...
local rawget, type = rawget, type
local function trueget(t, field)
  if type(t) ~= "table" then return nil end
  return rawget(unconst(t), field)
end
return function(message)
  for part in message.leaf_parts() do
    local body = part.body
    if body and trueget(body, "scan_report") and part.has_threat() then return "threat" end
  end
  for part in message.parts() do
    local fields = part.header.field
    for i = 1, #fields do
      local urls = trueget(fields[i], "url")
      if urls then
        for j = 1, #urls do
          local categories = trueget(urls[j], "categories")
          if categories and #categories > 0 then return "url" end
        end
      end
    end
    local body = trueget(part, "body")
    local urls = body and trueget(body, "url")
    if urls then
      for j = 1, #urls do
        local categories = trueget(urls[j], "categories")
        if categories and #categories > 0 then return "url" end
      end
    end
  end
  local spam = trueget(message, "spam")
  if spam and spam.score >= 100 then return "spam" end
end
