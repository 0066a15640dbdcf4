ks_script_test(NAME e2e_smtp_hook LABEL e2e COMMAND /usr/bin/python3 ${KS_TEST_DIR}/smtp_hook_test.py)
