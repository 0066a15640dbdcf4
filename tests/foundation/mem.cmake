ks_test(NAME foundation_line_scan_test LABEL foundation
  SOURCES ${KS_TEST_DIR}/line_scan_test.cpp LIBS ks_foundation)
ks_test(NAME foundation_spare_pool_test LABEL foundation
  SOURCES ${KS_TEST_DIR}/spare_pool_test.cpp LIBS ks_foundation)
ks_test(NAME foundation_text_reader_test LABEL foundation
  SOURCES ${KS_TEST_DIR}/text_reader_test.cpp LIBS ks_foundation)
