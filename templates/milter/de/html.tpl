{{%AUTOESCAPE context="HTML"}}
{{! Repack notice in German, HTML fragment (the fragments of all languages
    follow one another in one text/html part). Every value is HTML-escaped
    by the pragma above: contacts and custom strings can carry text from
    mail. }}
<div lang="de" style="font-family: sans-serif; border: 1px solid #c0c0c0; padding: 0.5em; margin: 0.5em 0;">
<p><b>Diese Nachricht wurde vom Mailfilter Ihrer Organisation verändert.</b></p>
<p>
{{#S_REASON_THREAT}}Sie enthielt Inhalte, die als Bedrohung erkannt wurden.{{/S_REASON_THREAT}}
{{#S_REASON_URL}}Sie enthielt Links zu Websites unerwünschter Kategorien.{{/S_REASON_URL}}
{{#S_REASON_SPAM}}Sie wurde als Spam erkannt.{{/S_REASON_SPAM}}
{{#S_REASON_CUSTOM}}Sie entsprach einer Regel der Mail-Richtlinie.{{/S_REASON_CUSTOM}}
</p>
{{#S_CUSTOM_REPACK_STRING}}<p>{{CUSTOM_REPACK_STRING}}</p>{{/S_CUSTOM_REPACK_STRING}}
<p>
{{#S_REPACKED_PARTS}}Die betroffenen Anhänge wurden in das angehängte Archiv verschoben.{{/S_REPACKED_PARTS}}
{{#S_REPACKED_WHOLE}}Die ursprüngliche Nachricht wurde als <code>original_message.eml</code> in das angehängte Archiv verschoben.{{/S_REPACKED_WHOLE}}
</p>
{{#S_PASSWORD_PROTECTED_ARCHIVE}}<p>Das Archiv ist durch ein Passwort geschützt. Ihr Mail-Administrator kann Ihnen das Passwort nennen.</p>{{/S_PASSWORD_PROTECTED_ARCHIVE}}
{{#S_QUARANTINE_ID}}<p>Geben Sie dabei diese Quarantäne-ID an: <b>{{QUARANTINE_ID}}</b></p>{{/S_QUARANTINE_ID}}
{{#S_PLAIN_ARCHIVE}}<p>Das Archiv ist nicht durch ein Passwort geschützt. Öffnen Sie seinen Inhalt nur, wenn Sie dem Absender vertrauen.</p>{{/S_PLAIN_ARCHIVE}}
{{#S_CONTACTS}}<p>{{CONTACTS}}</p>{{/S_CONTACTS}}
</div>
