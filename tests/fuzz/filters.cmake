# Seed replay of the spamd and rspamd request parser fuzz targets; the fuzzing
# runs themselves are bench/fuzz_filters.
foreach(target spamd_request rspamd_legacy_request rspamd_http_request)
  add_executable(${target}_fuzz_replay ${KS_TEST_DIR}/${target}_fuzz.cpp)
  target_link_libraries(${target}_fuzz_replay PRIVATE ks_filters ks_fuzz_replay)
  target_include_directories(${target}_fuzz_replay PRIVATE ${CMAKE_SOURCE_DIR})
  add_test(NAME fuzz_${target}_seeds COMMAND ${target}_fuzz_replay ${KS_TEST_DIR}/corpus/${target})
  set_tests_properties(fuzz_${target}_seeds PROPERTIES LABELS "filters;fuzz")
endforeach()
