-- A spamd_report_hook: answers spamc (SYMBOLS, REPORT, CHECK ...) for the
-- spamd entrance. The score and report are the hook's: here the anti-spam
-- engine's verdict (ctx.message.spam, from the anti-spam daemon) is passed on.
--
-- Configure it with
--     spamd_report_hook { file: "/etc/kestrad/spamd_report_hook.lua" }

local threshold = 5

function spamd_report_hook(ctx)
    local verdict = ctx.message.spam
    -- normalized_score runs from 0 to 1; spamc's users expect a 0 to 10 scale
    -- (scores are whole numbers).
    local score = math.floor(verdict.normalized_score * 10 + 0.5)
    return {
        score = score,
        threshold = threshold,
        report = string.format("%s %d [%s]\n", verdict.type, verdict.score, verdict.reason),
    }
end
