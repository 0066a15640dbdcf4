# The rule engine's inventory and its statistics counter.
ks_test(NAME rules_inventory_test LABEL rules
  SOURCES ${KS_TEST_DIR}/inventory_test.cpp LIBS ks_rules)
