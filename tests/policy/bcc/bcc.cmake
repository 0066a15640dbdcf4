ks_test(NAME policy_bcc_driver_test LABEL policy SOURCES ${KS_TEST_DIR}/driver_test.cpp LIBS ks_policy)
