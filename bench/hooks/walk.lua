-- bench/smtp-relay --hook walk: reads every part's header fields and
-- content type, then adds one header field.
function smtp_hook(ctx)
  local fields = 0
  for part, path in ctx.message.parts() do
    for _, field in ipairs(part.header.field) do
      if #field.name > 0 and #field.value.decoded >= 0 then fields = fields + 1 end
    end
    local ct = part.content_type
    if ct and ct.type == "multipart" then fields = fields + 0 end
  end
  ctx.modifier.add_header_field("X-Walked", "yes")
  return { action = "accept" }
end
