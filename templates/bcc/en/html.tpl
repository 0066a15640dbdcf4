{{%AUTOESCAPE context="HTML"}}
{{! BCC report, HTML. Every value is HTML-escaped by the pragma above: the
    addresses and file names come from mail, the analysis values from the
    sandbox. }}
<html><body style="font-family: sans-serif;">
<p><b>The sandbox found a blind copy of a message malicious or suspicious.</b></p>
{{#S_MESSAGE_INFO}}<table>
<tr><td>Envelope sender</td><td>{{FROM}}</td></tr>
{{#S_RECIPIENTS}}<tr><td>Envelope recipient</td><td>{{RCPT}}</td></tr>{{/S_RECIPIENTS}}
</table>{{/S_MESSAGE_INFO}}
{{#S_ANALYSIS}}<h3>Attachment {{ATTACHMENT_FILENAME}}</h3>
<table>
<tr><td>Analysis ID</td><td>{{ANALYSIS_ID}}</td></tr>
<tr><td>Sample ID</td><td>{{SAMPLE_ID}}</td></tr>
<tr><td>Format</td><td>{{FORMAT_NAME}}</td></tr>
</table>
<table border="1" cellpadding="3">
<tr><th>Task</th><th>Status</th><th>Verdict</th><th>Maliciousness</th><th>Platform</th></tr>
{{#S_TASK}}<tr><td>{{TASK_ID}}</td><td>{{STATUS}}</td><td>{{VERDICT}}</td><td>{{MALICIOUSNESS}}</td><td>{{PLATFORM_CODE}}</td></tr>{{/S_TASK}}
</table>{{/S_ANALYSIS}}
{{#S_PASSWORD_NOTICE}}<p>The copy is attached as <code>message.eml</code> in the archive <code>message.zip</code>.
{{#S_PASSWORD_PROTECTED_ARCHIVE}}The archive is protected with the archive password configured for BCC reports.{{/S_PASSWORD_PROTECTED_ARCHIVE}}
{{#S_QUARANTINE_ID}}Its password is derived from this quarantine ID; quote it when you ask for the password: <b>{{QUARANTINE_ID}}</b>{{/S_QUARANTINE_ID}}
{{#S_PLAIN_ARCHIVE}}The archive is not protected by a password: handle its contents with care.{{/S_PLAIN_ARCHIVE}}</p>{{/S_PASSWORD_NOTICE}}
</body></html>
