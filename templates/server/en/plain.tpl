{{! Repack notice, plain text. Expanded with whitespace stripping, which
    joins all lines: every line break is written as BI_NEWLINE. }}
This message was changed by the mail filter of your organisation.{{BI_NEWLINE}}
{{#S_REASON_THREAT}}It contained content that was recognised as a threat.{{BI_NEWLINE}}{{/S_REASON_THREAT}}
{{#S_REASON_URL}}It contained links to sites of unwanted categories.{{BI_NEWLINE}}{{/S_REASON_URL}}
{{#S_REASON_SPAM}}It was recognised as spam.{{BI_NEWLINE}}{{/S_REASON_SPAM}}
{{#S_REASON_CUSTOM}}It matched a rule of the mail policy.{{BI_NEWLINE}}{{/S_REASON_CUSTOM}}
{{#S_CUSTOM_REPACK_STRING}}{{CUSTOM_REPACK_STRING}}{{BI_NEWLINE}}{{/S_CUSTOM_REPACK_STRING}}
{{BI_NEWLINE}}
{{#S_REPACKED_PARTS}}The affected attachments were moved into the attached archive.{{BI_NEWLINE}}{{/S_REPACKED_PARTS}}
{{#S_REPACKED_WHOLE}}The original message was moved into the attached archive as original_message.eml.{{BI_NEWLINE}}{{/S_REPACKED_WHOLE}}
{{#S_PASSWORD_PROTECTED_ARCHIVE}}The archive is protected by a password. Your mail administrator can tell you the password.{{BI_NEWLINE}}{{/S_PASSWORD_PROTECTED_ARCHIVE}}
{{#S_QUARANTINE_ID}}Quote this quarantine ID when you ask for it: {{QUARANTINE_ID}}{{BI_NEWLINE}}{{/S_QUARANTINE_ID}}
{{#S_PLAIN_ARCHIVE}}The archive is not protected by a password. Open its contents only if you trust the sender.{{BI_NEWLINE}}{{/S_PLAIN_ARCHIVE}}
{{#S_CONTACTS}}{{BI_NEWLINE}}{{CONTACTS}}{{BI_NEWLINE}}{{/S_CONTACTS}}
{{BI_NEWLINE}}
