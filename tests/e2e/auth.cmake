ks_script_test(NAME e2e_auth_hook LABEL e2e COMMAND /usr/bin/python3 ${KS_TEST_DIR}/auth_hook_test.py)
