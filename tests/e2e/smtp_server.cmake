# The SMTP entrance end to end: swaks, smtplib, openssl s_client and raw
# clients through the daemon under the quorad stand-in, smtp-sink as next hop.
ks_script_test(NAME e2e_smtp_server LABEL e2e COMMAND /usr/bin/python3 ${KS_TEST_DIR}/smtp_server_test.py)
set_property(TEST e2e_smtp_server APPEND PROPERTY LABELS smtp)
ks_script_test(NAME e2e_smtp_postfix LABEL e2e COMMAND /usr/bin/python3 ${KS_TEST_DIR}/smtp_postfix_test.py)
set_property(TEST e2e_smtp_postfix APPEND PROPERTY LABELS smtp)
