ks_test(NAME rules_language_test LABEL rules
  SOURCES ${KS_TEST_DIR}/rule_language_test.cpp LIBS ks_rules)
