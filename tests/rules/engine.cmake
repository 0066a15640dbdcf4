ks_test(NAME rules_engine_test LABEL rules
  SOURCES ${KS_TEST_DIR}/engine_reductor_test.cpp ${KS_TEST_DIR}/engine_processing_test.cpp
    ${KS_TEST_DIR}/engine_report_test.cpp
  LIBS ks_rules)
