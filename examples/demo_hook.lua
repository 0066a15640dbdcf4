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

-- Parts of these content types, or with a file name ending in one of these
-- extensions (letter case ignored), are repacked.
local repack_types = {
    ["application/x-msdownload"] = true,
    ["application/x-dosexec"] = true,
    ["application/vnd.microsoft.portable-executable"] = true,
}
local repack_extensions = { exe = true, scr = true, com = true, pif = true, bat = true, cmd = true, msi = true }

-- Every file name a part offers, the Content-Disposition "filename" and the
-- Content-Type "name": mail programs differ in which one they use, so each
-- is checked.
local function file_names(part)
    local names = {}
    for _, field in ipairs({ { part.content_disposition, "filename" }, { part.content_type, "name" } }) do
        if field[1] then
            for _, param in ipairs(field[1].param) do
                if param.name:lower() == field[2] and param.value ~= "" then names[#names + 1] = param.value end
            end
        end
    end
    return names
end

local function is_executable(part)
    local ct = part.content_type
    if ct and repack_types[(ct.type .. "/" .. ct.subtype):lower()] then return true end
    for _, name in ipairs(file_names(part)) do
        -- Windows drops trailing dots and spaces: "tool.exe. " runs as tool.exe.
        local last = #name
        while last > 0 and (name:byte(last) == 46 or name:byte(last) <= 32) do last = last - 1 end
        local extension = name:sub(1, last):match("%.([^.]*)$")
        if extension ~= nil and repack_extensions[extension:lower()] then return true end
    end
    return false
end

function smtp_hook(ctx)
    local modifier = ctx.modifier
    modifier.add_header_field("X-Kestrad-Demo", "passed the demo hook")

    -- Every leaf, attachment or not: a part without Content-Disposition is
    -- still a file the recipient can open.
    local repacked = false
    for part, path in ctx.message.leaf_parts() do
        if is_executable(part) then
            modifier.repack(path)
            repacked = true
        end
    end
    if repacked then
        modifier.repack_message = "An executable attachment was moved into the archive."
    end

    -- No modifications key: the driver takes them from ctx.modifier.
    return { action = "accept" }
end
