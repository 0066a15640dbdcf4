-- bench/smtp-relay --hook repack: the first attachment goes into the
-- password-protected archive, with the notice in its place.
function smtp_hook(ctx)
  for _, path in ctx.message.attachments() do
    ctx.modifier.repack(path)
    ctx.modifier.repack_message = "The attachment was moved into the archive."
    break
  end
  return { action = "accept" }
end
