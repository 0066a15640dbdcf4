# The daemon under the quorad stand-in: start, reload, stop, failures, privileges.
ks_script_test(NAME e2e_daemon LABEL e2e COMMAND /usr/bin/python3 ${KS_TEST_DIR}/daemon_test.py)
# Started by other paths and names, under the loader or valgrind, with and without G_SLICE.
ks_script_test(NAME e2e_daemon_start LABEL e2e TIMEOUT 600 COMMAND /usr/bin/python3 ${KS_TEST_DIR}/daemon_start_test.py)
ks_script_test(NAME e2e_daemon_privileges LABEL e2e COMMAND /usr/bin/python3 ${KS_TEST_DIR}/privileges_test.py)
# The example configurations and hooks, scripts/setup-example and the README's recipes.
ks_script_test(NAME e2e_examples LABEL e2e TIMEOUT 900 COMMAND /usr/bin/python3 ${KS_TEST_DIR}/examples_test.py)
ks_script_test(NAME e2e_manual LABEL e2e COMMAND /usr/bin/python3 ${KS_TEST_DIR}/manual_test.py)
# `make install`: debug information gdb finds, the tmpfiles.d entry.
ks_script_test(NAME e2e_install LABEL e2e COMMAND /usr/bin/python3 ${KS_TEST_DIR}/install_test.py)
# Every entrance under a 1,024-descriptor limit against more idle clients
# than the limit: connection caps, and the other entrances served meanwhile.
ks_script_test(NAME e2e_entrance_bounds LABEL e2e TIMEOUT 300 COMMAND /usr/bin/python3 ${KS_TEST_DIR}/entrance_bounds_test.py)
