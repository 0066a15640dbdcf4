# Tests of base64, start-up, users, passwords, session ids,
# decompressors, completion guards and signals.
ks_test(NAME foundation_base64_test LABEL foundation
  SOURCES ${KS_TEST_DIR}/base64_test.cpp LIBS ks_foundation)
ks_test(NAME foundation_log_layer_test LABEL foundation
  SOURCES ${KS_TEST_DIR}/log_layer_test.cpp LIBS ks_foundation)

add_executable(foundation_core_probe ${KS_TEST_DIR}/core_probe.cpp)
target_link_libraries(foundation_core_probe PRIVATE ks_foundation)
ks_test(NAME foundation_startup_test LABEL foundation
  SOURCES ${KS_TEST_DIR}/startup_test.cpp LIBS ks_foundation nlohmann_json::nlohmann_json)
add_dependencies(foundation_startup_test foundation_core_probe)
target_compile_definitions(foundation_startup_test PRIVATE
  KS_CORE_PROBE="$<TARGET_FILE:foundation_core_probe>")
# The daemon answers the same command line once it is built.
if(TARGET kestrad)
  target_compile_definitions(foundation_startup_test PRIVATE KS_KESTRAD_BINARY="$<TARGET_FILE:kestrad>")
  add_dependencies(foundation_startup_test kestrad)
endif()
foreach(t password session_id decompressor guards users log_escape signal)
  ks_test(NAME foundation_${t}_test LABEL foundation
    SOURCES ${KS_TEST_DIR}/${t}_test.cpp LIBS ks_foundation)
endforeach()
