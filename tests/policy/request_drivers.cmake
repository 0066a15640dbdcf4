ks_test(NAME policy_request_drivers_test LABEL policy SOURCES ${KS_TEST_DIR}/request_drivers_test.cpp LIBS ks_policy)
