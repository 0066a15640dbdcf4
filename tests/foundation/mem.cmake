ks_test(NAME foundation_buffer_test LABEL foundation
  SOURCES ${KS_TEST_DIR}/buffer_test.cpp LIBS ks_foundation)
ks_test(NAME foundation_line_scan_test LABEL foundation
  SOURCES ${KS_TEST_DIR}/line_scan_test.cpp LIBS ks_foundation)
ks_test(NAME foundation_spare_pool_test LABEL foundation
  SOURCES ${KS_TEST_DIR}/spare_pool_test.cpp LIBS ks_foundation)
ks_test(NAME foundation_text_reader_test LABEL foundation
  SOURCES ${KS_TEST_DIR}/text_reader_test.cpp LIBS ks_foundation)
ks_test(NAME foundation_cemetery_test LABEL foundation
  SOURCES ${KS_TEST_DIR}/cemetery_test.cpp LIBS ks_foundation)
add_executable(foundation_child_probe ${KS_TEST_DIR}/child_probe.cpp)
ks_test(NAME foundation_process_runner_test LABEL foundation
  SOURCES ${KS_TEST_DIR}/process_runner_test.cpp LIBS ks_foundation)
add_dependencies(foundation_process_runner_test foundation_child_probe)
target_compile_definitions(foundation_process_runner_test PRIVATE
  KS_CHILD_PROBE="$<TARGET_FILE:foundation_child_probe>")
