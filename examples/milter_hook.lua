-- A milter_hook: the MTA waits for the answer while this runs, so the
-- message can still be refused. The MTA applies the changes (header fields,
-- recipients, body) itself.
--
-- Configure it with
--     milter_hook { file: "/etc/kestrad/milter_hook.lua" }

-- Recipients that take no mail from outside.
local internal_only = { ["all-staff@example.org"] = true }

function milter_hook(ctx)
    for _, rcpt in ipairs(ctx.to) do
        if internal_only[rcpt:lower()] and ctx.from:lower():match("@example%.org$") == nil then
            return { action = "reject", message = "5.7.1 internal list" }
        end
    end

    local parts = 0
    for part in ctx.message.parts() do
        parts = parts + 1
    end
    ctx.modifier.add_header_field("X-Kestrad-Checked", string.format("%d part(s)", parts))
    return { action = "accept" }
end
