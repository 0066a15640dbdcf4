# The log lines an administrator greps by client identifier: session start
# and end, relayed, changed and repacked messages, a hook error's summary,
# a failed TLS handshake and a client that leaves in the middle of DATA.
ks_script_test(NAME e2e_admin_log LABEL e2e TIMEOUT 90
               COMMAND /usr/bin/python3 ${KS_TEST_DIR}/admin_log_test.py)
set_property(TEST e2e_admin_log APPEND PROPERTY LABELS smtp)
