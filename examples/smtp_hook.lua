-- An smtp_hook for a relay: Kestrad has already saved the message and told
-- the client "250" when this runs, so the choices are to pass it on (with
-- changes), to drop it, or to defer it and try again later.
--
-- Configure it with
--     smtp_hook { file: "/etc/kestrad/smtp_hook.lua" }

-- Attachments of these content types (fnmatch patterns, letter case
-- ignored) are moved into a password-protected archive sent with a notice.
local dangerous_types = {
    "application/x-msdownload",
    "application/x-dosexec",
    "application/vnd.microsoft.portable-executable",
}

function smtp_hook(ctx)
    local modifier = ctx.modifier

    local repacked = 0
    for _, path in ctx.message.attachments({ content_type = dangerous_types }) do
        modifier.repack(path)
        repacked = repacked + 1
    end
    if repacked > 0 then
        modifier.repack_message = "Executable attachments were moved into the archive."
    end

    modifier.add_header_field("X-Kestrad-Checked", string.format("%d part(s) repacked", repacked))
    return { action = "accept" }
end
