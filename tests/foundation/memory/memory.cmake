# The growing message buffer and its read-only view.
ks_test(NAME foundation_buffer_test LABEL foundation
  SOURCES ${KS_TEST_DIR}/buffer_test.cpp LIBS ks_foundation)
