local list = ...
local regex = require "zarnex.regex"
local match, ignore_case = regex.match, regex.ignore_case
return function(patterns)
  for _, value in ipairs(list) do
    if not match(patterns, value, ignore_case) then return false end
  end
  return true
end
