ks_test(NAME rules_conditions_test LABEL rules
  SOURCES ${KS_TEST_DIR}/conditions_test.cpp LIBS ks_rules)
# The sibling-backed conditions against the Python stand-ins.
ks_test(NAME rules_conditions_sibling_test LABEL rules
  SOURCES ${KS_TEST_DIR}/conditions_sibling_test.cpp LIBS ks_rules)
# The keyword automaton against a naive matcher.
ks_test(NAME rules_keyword_automaton_test LABEL rules
  SOURCES ${KS_TEST_DIR}/keyword_automaton_test.cpp LIBS ks_rules)
