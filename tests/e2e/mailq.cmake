ks_script_test(NAME e2e_mailq LABEL e2e COMMAND /usr/bin/python3 ${KS_TEST_DIR}/mailq_test.py)
set_property(TEST e2e_mailq APPEND PROPERTY LABELS mailq)
