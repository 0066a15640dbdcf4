{{! BCC report, plain text. Whitespace stripping joins all lines: line breaks
    are BI_NEWLINE, indentation BI_SPACE. }}
The sandbox found a blind copy of a message malicious or suspicious.{{BI_NEWLINE}}
{{BI_NEWLINE}}
{{#S_MESSAGE_INFO}}Envelope sender: {{FROM}}{{BI_NEWLINE}}
{{#S_RECIPIENTS}}Envelope recipient: {{RCPT}}{{BI_NEWLINE}}{{/S_RECIPIENTS}}
{{/S_MESSAGE_INFO}}
{{#S_ANALYSIS}}{{BI_NEWLINE}}
Attachment: {{ATTACHMENT_FILENAME}}{{BI_NEWLINE}}
Analysis ID: {{ANALYSIS_ID}}{{BI_NEWLINE}}
Sample ID: {{SAMPLE_ID}}{{BI_NEWLINE}}
Format: {{FORMAT_NAME}}{{BI_NEWLINE}}
{{#S_TASK}}{{BI_SPACE}}{{BI_SPACE}}Task {{TASK_ID}}: status {{STATUS}}; verdict {{VERDICT}}; maliciousness {{MALICIOUSNESS}}; platform {{PLATFORM_CODE}}{{BI_NEWLINE}}{{/S_TASK}}
{{/S_ANALYSIS}}
{{BI_NEWLINE}}
{{#S_PASSWORD_NOTICE}}The copy is attached as message.eml in the archive message.zip.{{BI_NEWLINE}}
{{#S_PASSWORD_PROTECTED_ARCHIVE}}The archive is protected with the archive password configured for BCC reports.{{BI_NEWLINE}}{{/S_PASSWORD_PROTECTED_ARCHIVE}}
{{#S_QUARANTINE_ID}}Its password is derived from this quarantine ID; quote it when you ask for the password: {{QUARANTINE_ID}}{{BI_NEWLINE}}{{/S_QUARANTINE_ID}}
{{#S_PLAIN_ARCHIVE}}The archive is not protected by a password: handle its contents with care.{{BI_NEWLINE}}{{/S_PLAIN_ARCHIVE}}
{{/S_PASSWORD_NOTICE}}
