-- The hook bench/milter runs: it walks every part of the message, looks at
-- each part's content type and, for leaves, at the size of the decoded body,
-- then adds one header field that sums up what it saw.
function milter_hook(ctx)
  local parts, leaves, bytes = 0, 0, 0
  for part in ctx.message.parts() do
    parts = parts + 1
    local ct = part.content_type
    if ct and ct.type ~= "multipart" and ct.type ~= "message" then
      leaves = leaves + 1
      local body = part.body
      if body then bytes = bytes + #body.decoded end
    end
  end
  ctx.modifier.add_header_field("X-Kestrad-Parts",
    string.format("%d parts, %d leaves, %d bytes", parts, leaves, bytes))
  return { action = "accept" }
end
