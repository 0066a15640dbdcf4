-- ctx.spf's checks: the client address, HELO and MAIL FROM of the context
-- (reading them may wait for the session's stages) handed to check_spf.
return function(check_spf)
  return function(ctx, mode)
    local sender = ctx.sender
    local ip = sender and sender.ip
    return check_spf(ip, ctx.helo or "", ctx.from or "", mode)
  end
end
