# milter_hook through the daemon's milter entrance: behind a private Postfix
# delivering to smtp-sink, and through miltertest.
ks_script_test(NAME e2e_milter_hook LABEL e2e COMMAND /usr/bin/python3 ${KS_TEST_DIR}/milter_hook_test.py)
