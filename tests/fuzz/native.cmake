# Seed replay of the native check protocol fuzz target (frames, CHECK
# accumulation, CANCEL, limits); the fuzzing run itself is scripts/fuzz native_frame.
add_executable(native_frame_fuzz_replay ${KS_TEST_DIR}/native_frame_fuzz.cpp)
target_link_libraries(native_frame_fuzz_replay PRIVATE ks_rules ks_fuzz_replay)
add_test(NAME fuzz_native_frame_seeds
  COMMAND native_frame_fuzz_replay ${KS_TEST_DIR}/corpus/native_frame)
set_tests_properties(fuzz_native_frame_seeds PROPERTIES LABELS "rules;fuzz")
