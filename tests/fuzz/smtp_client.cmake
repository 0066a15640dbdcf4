# Seed replay of the SMTP reply-parser fuzz target; the fuzzing run itself is
# bench/fuzz_smtp_reply.
add_executable(smtp_reply_fuzz_replay ${KS_TEST_DIR}/smtp_reply_fuzz.cpp)
target_link_libraries(smtp_reply_fuzz_replay PRIVATE ks_smtp ks_fuzz_replay)
add_test(NAME fuzz_smtp_reply_seeds
  COMMAND smtp_reply_fuzz_replay ${KS_TEST_DIR}/corpus/smtp_reply)
set_tests_properties(fuzz_smtp_reply_seeds PROPERTIES LABELS "smtp;fuzz")
