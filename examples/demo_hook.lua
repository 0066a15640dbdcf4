-- The demo's smtp_hook: every message gets a header field, and attachments
-- of the types below are moved into a password-protected zip archive that
-- arrives with a notice in place of them. Everything else passes unchanged.
--
-- Try it (scripts/demo prints the port and where relayed mail lands):
--
--     swaks --server 127.0.0.1:10025 --from alice@example.org --to bob@example.org \
--           --attach-type application/x-msdownload --attach @/bin/true
--
-- The archive's password is derived from the quarantine id in the notice
-- (see examples/demo.conf, repack_password):
--
--     examples/demo_password.py --extract RUN/run/nexthop/0001.eml

-- Content types (fnmatch patterns, letter case ignored) that are repacked.
local repack_types = {
    "application/x-msdownload",
    "application/x-dosexec",
    "application/vnd.microsoft.portable-executable",
}

function smtp_hook(ctx)
    local modifier = ctx.modifier
    modifier.add_header_field("X-Kestrad-Demo", "passed the demo hook")

    local repacked = false
    for _, path in ctx.message.attachments({ content_type = repack_types }) do
        modifier.repack(path)
        repacked = true
    end
    if repacked then
        modifier.repack_message = "An executable attachment was moved into the archive."
    end

    -- No modifications key: the driver takes them from ctx.modifier.
    return { action = "accept" }
end
