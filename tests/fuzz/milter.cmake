# Seed replay of the milter packet fuzz target; the fuzzing run itself is
# bench/fuzz_milter.
add_executable(milter_packet_fuzz_replay ${KS_TEST_DIR}/milter_packet_fuzz.cpp)
target_link_libraries(milter_packet_fuzz_replay PRIVATE ks_filters ks_fuzz_replay)
add_test(NAME fuzz_milter_packet_seeds
  COMMAND milter_packet_fuzz_replay ${KS_TEST_DIR}/corpus/milter_packet)
set_tests_properties(fuzz_milter_packet_seeds PROPERTIES LABELS "filters;fuzz")
