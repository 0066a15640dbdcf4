-- An rspamd_hook: answers rspamc and the MTAs that speak the rspamd
-- protocol (the rspamd_http_socket and rspamd_socket entrances). Here the
-- anti-spam engine's verdict (ctx.message.spam) becomes the score, the action
-- and one symbol.
--
-- Configure it with
--     rspamd_hook { file: "/etc/kestrad/rspamd_hook.lua" }

local threshold = 5

function rspamd_hook(ctx)
    local verdict = ctx.message.spam
    -- normalized_score runs from 0 to 1; shown from 0 to 10 (whole numbers).
    local score = math.floor(verdict.normalized_score * 10 + 0.5)
    return {
        score = score,
        threshold = threshold,
        action = score >= threshold and "reject" or "no action",
        symbols = {
            { name = "KESTRAD_" .. string.upper(verdict.type), score = score,
              description = verdict.reason ~= "" and verdict.reason or nil },
        },
    }
end
