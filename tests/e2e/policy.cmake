ks_script_test(NAME e2e_smtp_hook LABEL e2e COMMAND /usr/bin/python3 ${KS_TEST_DIR}/smtp_hook_test.py)
ks_script_test(NAME e2e_hook_text LABEL e2e TIMEOUT 300 COMMAND /usr/bin/python3 ${KS_TEST_DIR}/hook_text_test.py)
ks_script_test(NAME e2e_header_memory LABEL e2e TIMEOUT 300 COMMAND /usr/bin/python3 ${KS_TEST_DIR}/header_memory_test.py)
