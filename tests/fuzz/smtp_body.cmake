# Seed replay of the SMTP body-framing fuzz target (scripts/fuzz smtp_body runs it).
add_executable(smtp_body_fuzz_replay ${KS_TEST_DIR}/smtp_body_fuzz.cpp)
target_link_libraries(smtp_body_fuzz_replay PRIVATE ks_smtp ks_fuzz_replay)
add_test(NAME fuzz_smtp_body_seeds
  COMMAND smtp_body_fuzz_replay ${KS_TEST_DIR}/corpus/smtp_body)
set_tests_properties(fuzz_smtp_body_seeds PROPERTIES LABELS "smtp;fuzz")
