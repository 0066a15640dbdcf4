ks_test(NAME rules_repacker_test LABEL rules
  SOURCES ${KS_TEST_DIR}/repacker_test.cpp LIBS ks_rules)
