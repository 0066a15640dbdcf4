-- An smtp_hook for a relay: Kestrad has already saved the message and told
-- the client "250" when this runs, so the choices are to pass it on (with
-- changes), to drop it, or to defer it and try again later.
--
-- Configure it with
--     smtp_hook { file: "/etc/kestrad/smtp_hook.lua" }

-- Parts of these content types or with a file name ending in one of these
-- extensions (letter case ignored) are moved into a password-protected
-- archive sent with a notice.
local dangerous_types = {
    ["application/x-msdownload"] = true,
    ["application/x-dosexec"] = true,
    ["application/vnd.microsoft.portable-executable"] = true,
}
local dangerous_extensions = {
    exe = true, scr = true, com = true, pif = true, bat = true, cmd = true,
    msi = true, vbs = true, js = true, jse = true, wsf = true, hta = true,
}

-- Every file name a part offers: the Content-Disposition "filename" and the
-- Content-Type "name". Mail programs differ in which one they show and save
-- (with or without a Content-Disposition), so a sender can put a harmless
-- name in one and an executable one in the other: each is checked.
local function file_names(part)
    local names = {}
    for _, field in ipairs({ { part.content_disposition, "filename" }, { part.content_type, "name" } }) do
        local header, wanted = field[1], field[2]
        if header then
            for _, param in ipairs(header.param) do
                if param.name:lower() == wanted and param.value ~= "" then names[#names + 1] = param.value end
            end
        end
    end
    return names
end

local function is_dangerous(part)
    local ct = part.content_type
    if ct and dangerous_types[(ct.type .. "/" .. ct.subtype):lower()] then return true end
    for _, name in ipairs(file_names(part)) do
        -- Windows drops trailing dots and spaces: "invoice.exe. " runs as invoice.exe.
        local last = #name
        while last > 0 and (name:byte(last) == 46 or name:byte(last) <= 32) do last = last - 1 end
        local extension = name:sub(1, last):match("%.([^.]*)$")
        if extension ~= nil and dangerous_extensions[extension:lower()] then return true end
    end
    return false
end

function smtp_hook(ctx)
    local modifier = ctx.modifier

    -- Every leaf, attachment or not: a part without Content-Disposition is
    -- still a file the recipient can open.
    local repacked = 0
    for part, path in ctx.message.leaf_parts() do
        if is_dangerous(part) then
            modifier.repack(path)
            repacked = repacked + 1
        end
    end
    if repacked > 0 then
        modifier.repack_message = "Executable attachments were moved into the archive."
    end

    modifier.add_header_field("X-Kestrad-Checked", string.format("%d part(s) repacked", repacked))
    return { action = "accept" }
end
