ks_test(NAME foundation_random_digits_test LABEL foundation
  SOURCES ${KS_TEST_DIR}/random_digits_test.cpp LIBS ks_foundation)
