# The milter session against miltertest and a private Postfix (the session
# behind a scripted driver, tests/filters/milter_test_server).
ks_script_test(NAME e2e_milter_protocol LABEL e2e COMMAND /usr/bin/python3 ${KS_TEST_DIR}/milter_test.py)
ks_script_test(NAME e2e_milter_postfix LABEL e2e COMMAND /usr/bin/python3 ${KS_TEST_DIR}/milter_postfix_test.py)
ks_script_test(NAME e2e_milter_daemon LABEL e2e COMMAND /usr/bin/python3 ${KS_TEST_DIR}/milter_daemon_test.py)
