# Tests of errors, logging, start-up, users, passwords, session ids,
# decompressors and completion guards.
ks_test(NAME foundation_error_test LABEL foundation
  SOURCES ${KS_TEST_DIR}/error_test.cpp LIBS ks_foundation)
