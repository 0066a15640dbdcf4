# Seed replay of the SPF and DKIM fuzz targets; `make fuzz` runs them.
foreach(t spf_record spf_macro dkim_tag_list)
  add_executable(${t}_fuzz_replay ${KS_TEST_DIR}/${t}_fuzz.cpp)
  target_link_libraries(${t}_fuzz_replay PRIVATE ks_auth ks_fuzz_replay)
  target_include_directories(${t}_fuzz_replay PRIVATE ${CMAKE_SOURCE_DIR})
  add_test(NAME fuzz_${t}_seeds COMMAND ${t}_fuzz_replay ${KS_TEST_DIR}/corpus/${t})
  set_tests_properties(fuzz_${t}_seeds PROPERTIES LABELS "auth;fuzz")
endforeach()
