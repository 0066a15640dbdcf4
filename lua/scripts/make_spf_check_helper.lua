local weights = { fail = 7, pass = 6, softfail = 5, neutral = 4, none = 3, permerror = 2, temperror = 1 }
return function(spf)
  return function()
    local from = spf.from.status
    if from == "fail" or from == "pass" then return from end
    local helo = spf.helo.status
    if helo == "fail" or helo == "pass" then return helo end
    if (weights[from] or 0) >= (weights[helo] or 0) then return from end
    return helo
  end
end
