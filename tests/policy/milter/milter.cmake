# Every mail fixture through the milter policy driver as an MTA hands it over.
ks_test(NAME policy_milter_fixtures_test LABEL policy SOURCES ${KS_TEST_DIR}/milter_fixtures_test.cpp LIBS ks_policy)
# A busy hook holds the MTA's answer; one that never waits is stopped.
ks_test(NAME policy_milter_timing_test LABEL policy SOURCES ${KS_TEST_DIR}/milter_timing_test.cpp LIBS ks_policy)
