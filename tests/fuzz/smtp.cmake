# Seed replay of the SMTP command-line fuzz target; the fuzzing run itself is
# bench/fuzz_smtp_command.
add_executable(smtp_command_fuzz_replay ${KS_TEST_DIR}/smtp_command_fuzz.cpp)
target_link_libraries(smtp_command_fuzz_replay PRIVATE ks_smtp ks_fuzz_replay)
add_test(NAME fuzz_smtp_command_seeds
  COMMAND smtp_command_fuzz_replay ${KS_TEST_DIR}/corpus/smtp_command)
set_tests_properties(fuzz_smtp_command_seeds PROPERTIES LABELS "smtp;fuzz")
