-- The SPF and DKIM results a hook has already obtained, read raw so that
-- nothing is checked, fetched or waited for here. Nil when there are none.
return function(ctx)
  local results, found = {}, false
  local spf = rawget(ctx, "spf")
  if type(spf) == "table" then
    for _, which in ipairs({ { "helo", "spf_helo" }, { "from", "spf_mailfrom" } }) do
      local result = rawget(spf, which[1])
      if type(result) == "table" then
        results[which[2]] = { rawget(result, "status"), rawget(ctx, which[1]) or "" }
        found = true
      end
    end
  end
  local message = rawget(ctx, "message")
  local dkim = type(message) == "table" and rawget(message, "dkim")
  local signatures = type(dkim) == "table" and rawget(dkim, "signature")
  if type(signatures) == "table" then
    local entries = {}
    for i = 1, #signatures do
      local signature = signatures[i]
      local result = rawget(signature, "result")
      if type(result) == "table" then
        entries[#entries + 1] =
          { rawget(result, "type"), signature.sdid, signature.data, signature.auid, signature.selector }
      end
    end
    if #signatures == 0 or #entries > 0 then
      results.dkim = entries
      found = true
    end
  end
  if found then return results end
end
