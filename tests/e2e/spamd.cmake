# The spamd and rspamd entrances of the daemon against spamc, rspamc and
# raw clients of the three protocols.
ks_script_test(NAME e2e_spamd_daemon LABEL e2e COMMAND /usr/bin/python3 ${KS_TEST_DIR}/spamd_daemon_test.py)
ks_script_test(NAME e2e_hook_memory LABEL e2e TIMEOUT 180 COMMAND /usr/bin/python3 ${KS_TEST_DIR}/hook_memory_test.py)
ks_script_test(NAME e2e_rspamd_daemon LABEL e2e COMMAND /usr/bin/python3 ${KS_TEST_DIR}/rspamd_daemon_test.py)
