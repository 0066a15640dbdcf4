# The native check entrance of the daemon against the Python client of the
# protocol, with the zip and mail tools on the repacked results.
ks_script_test(NAME e2e_native LABEL e2e COMMAND /usr/bin/python3 ${KS_TEST_DIR}/native_test.py)
ks_script_test(NAME e2e_native_siblings LABEL e2e COMMAND /usr/bin/python3 ${KS_TEST_DIR}/native_siblings_test.py)
ks_script_test(NAME e2e_native_lookups LABEL e2e COMMAND /usr/bin/python3 ${KS_TEST_DIR}/native_lookups_test.py)
