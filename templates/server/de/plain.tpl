{{! Repack notice in German, plain text. Expanded with whitespace stripping,
    which joins all lines: every line break is written as BI_NEWLINE. }}
Diese Nachricht wurde vom Mailfilter Ihrer Organisation verändert.{{BI_NEWLINE}}
{{#S_REASON_THREAT}}Sie enthielt Inhalte, die als Bedrohung erkannt wurden.{{BI_NEWLINE}}{{/S_REASON_THREAT}}
{{#S_REASON_URL}}Sie enthielt Links zu Websites unerwünschter Kategorien.{{BI_NEWLINE}}{{/S_REASON_URL}}
{{#S_REASON_SPAM}}Sie wurde als Spam erkannt.{{BI_NEWLINE}}{{/S_REASON_SPAM}}
{{#S_REASON_CUSTOM}}Sie entsprach einer Regel der Mail-Richtlinie.{{BI_NEWLINE}}{{/S_REASON_CUSTOM}}
{{#S_CUSTOM_REPACK_STRING}}{{CUSTOM_REPACK_STRING}}{{BI_NEWLINE}}{{/S_CUSTOM_REPACK_STRING}}
{{BI_NEWLINE}}
{{#S_REPACKED_PARTS}}Die betroffenen Anhänge wurden in das angehängte Archiv verschoben.{{BI_NEWLINE}}{{/S_REPACKED_PARTS}}
{{#S_REPACKED_WHOLE}}Die ursprüngliche Nachricht wurde als original_message.eml in das angehängte Archiv verschoben.{{BI_NEWLINE}}{{/S_REPACKED_WHOLE}}
{{#S_PASSWORD_PROTECTED_ARCHIVE}}Das Archiv ist durch ein Passwort geschützt. Ihr Mail-Administrator kann Ihnen das Passwort nennen.{{BI_NEWLINE}}{{/S_PASSWORD_PROTECTED_ARCHIVE}}
{{#S_QUARANTINE_ID}}Geben Sie dabei diese Quarantäne-ID an: {{QUARANTINE_ID}}{{BI_NEWLINE}}{{/S_QUARANTINE_ID}}
{{#S_PLAIN_ARCHIVE}}Das Archiv ist nicht durch ein Passwort geschützt. Öffnen Sie seinen Inhalt nur, wenn Sie dem Absender vertrauen.{{BI_NEWLINE}}{{/S_PLAIN_ARCHIVE}}
{{#S_CONTACTS}}{{BI_NEWLINE}}{{CONTACTS}}{{BI_NEWLINE}}{{/S_CONTACTS}}
{{BI_NEWLINE}}
