# The e2e harness itself: held ports, sinks that listen alone, a bounded close.
ks_script_test(NAME e2e_harness LABEL e2e TIMEOUT 600 COMMAND /usr/bin/python3 ${KS_TEST_DIR}/harness_test.py)
