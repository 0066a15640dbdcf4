ks_test(NAME rules_conditions_test LABEL rules
  SOURCES ${KS_TEST_DIR}/conditions_test.cpp LIBS ks_rules)
