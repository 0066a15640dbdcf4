# Tests of errors, logging, start-up, users, passwords, session ids,
# decompressors and completion guards.
ks_test(NAME foundation_error_test LABEL foundation
  SOURCES ${KS_TEST_DIR}/error_test.cpp LIBS ks_foundation)
ks_test(NAME foundation_log_test LABEL foundation
  SOURCES ${KS_TEST_DIR}/log_test.cpp LIBS ks_foundation)
ks_test(NAME foundation_log_layer_test LABEL foundation
  SOURCES ${KS_TEST_DIR}/log_layer_test.cpp LIBS ks_foundation)
