ks_test(NAME foundation_buffer_test LABEL foundation
  SOURCES ${KS_TEST_DIR}/buffer_test.cpp LIBS ks_foundation)
ks_test(NAME foundation_text_reader_test LABEL foundation
  SOURCES ${KS_TEST_DIR}/text_reader_test.cpp LIBS ks_foundation)
