ks_test(NAME rules_strings_parser_test LABEL rules
  SOURCES ${KS_TEST_DIR}/strings_parser_test.cpp LIBS ks_rules)
