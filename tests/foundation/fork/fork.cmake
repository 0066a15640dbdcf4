# Child processes: the reaper and the runner (with a child that reports what it got).
ks_test(NAME foundation_cemetery_test LABEL foundation
  SOURCES ${KS_TEST_DIR}/cemetery_test.cpp LIBS ks_foundation)
add_executable(foundation_child_probe ${KS_TEST_DIR}/child_probe.cpp)
ks_test(NAME foundation_process_runner_test LABEL foundation
  SOURCES ${KS_TEST_DIR}/process_runner_test.cpp LIBS ks_foundation)
add_dependencies(foundation_process_runner_test foundation_child_probe)
target_compile_definitions(foundation_process_runner_test PRIVATE
  KS_CHILD_PROBE="$<TARGET_FILE:foundation_child_probe>")
