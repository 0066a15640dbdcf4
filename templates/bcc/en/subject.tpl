{{! Subject of the BCC report mail: ASCII only, it is set without a charset. }}
{{#S_SUBJECT}}Sandbox report: a dangerous message was found{{/S_SUBJECT}}
