{{%AUTOESCAPE context="HTML"}}
{{! Repack notice, HTML fragment (the fragments of all languages follow one
    another in one text/html part). Every value is HTML-escaped by the
    pragma above: contacts and custom strings can carry text from mail. }}
<div lang="en" style="font-family: sans-serif; border: 1px solid #c0c0c0; padding: 0.5em; margin: 0.5em 0;">
<p><b>This message was changed by the mail filter of your organisation.</b></p>
<p>
{{#S_REASON_THREAT}}It contained content that was recognised as a threat.{{/S_REASON_THREAT}}
{{#S_REASON_URL}}It contained links to sites of unwanted categories.{{/S_REASON_URL}}
{{#S_REASON_SPAM}}It was recognised as spam.{{/S_REASON_SPAM}}
{{#S_REASON_CUSTOM}}It matched a rule of the mail policy.{{/S_REASON_CUSTOM}}
</p>
{{#S_CUSTOM_REPACK_STRING}}<p>{{CUSTOM_REPACK_STRING}}</p>{{/S_CUSTOM_REPACK_STRING}}
<p>
{{#S_REPACKED_PARTS}}The affected attachments were moved into the attached archive.{{/S_REPACKED_PARTS}}
{{#S_REPACKED_WHOLE}}The original message was moved into the attached archive as <code>original_message.eml</code>.{{/S_REPACKED_WHOLE}}
</p>
{{#S_PASSWORD_PROTECTED_ARCHIVE}}<p>The archive is protected by a password. Your mail administrator can tell you the password.</p>{{/S_PASSWORD_PROTECTED_ARCHIVE}}
{{#S_QUARANTINE_ID}}<p>Quote this quarantine ID when you ask for it: <b>{{QUARANTINE_ID}}</b></p>{{/S_QUARANTINE_ID}}
{{#S_PLAIN_ARCHIVE}}<p>The archive is not protected by a password. Open its contents only if you trust the sender.</p>{{/S_PLAIN_ARCHIVE}}
{{#S_CONTACTS}}<p>{{CONTACTS}}</p>{{/S_CONTACTS}}
</div>
