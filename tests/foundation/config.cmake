ks_test(NAME foundation_config_test LABEL foundation
  SOURCES ${KS_TEST_DIR}/config_test.cpp LIBS ks_foundation)
ks_test(NAME foundation_url_value_test LABEL foundation
  SOURCES ${KS_TEST_DIR}/url_value_test.cpp LIBS ks_foundation)
