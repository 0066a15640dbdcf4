ks_test(NAME foundation_rules_printer_test LABEL foundation
  SOURCES ${KS_TEST_DIR}/rules_printer_test.cpp LIBS ks_foundation)
