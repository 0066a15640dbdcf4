ks_test(NAME policy_smtp_result_test LABEL policy SOURCES ${KS_TEST_DIR}/result_test.cpp LIBS ks_policy)
ks_test(NAME policy_smtp_driver_test LABEL policy SOURCES ${KS_TEST_DIR}/driver_test.cpp LIBS ks_policy)
ks_test(NAME policy_summary_test LABEL policy SOURCES ${KS_TEST_DIR}/summary_test.cpp LIBS ks_policy)
ks_test(NAME policy_milter_test LABEL policy SOURCES ${KS_TEST_DIR}/milter_test.cpp LIBS ks_policy)
