# Seed replay of the rule-language parser and the rule engine's MIME model;
# the fuzzing runs are bench/fuzz_rule_parse and scripts/fuzz (rule_mime, from
# the clang tree, seeded with the mail fixtures and the corpus).
add_executable(rule_parse_fuzz_replay ${KS_TEST_DIR}/rule_parse_fuzz.cpp)
target_link_libraries(rule_parse_fuzz_replay PRIVATE ks_rules ks_fuzz_replay)
add_test(NAME fuzz_rule_parse_seeds
  COMMAND rule_parse_fuzz_replay ${KS_TEST_DIR}/corpus/rule_parse)
set_tests_properties(fuzz_rule_parse_seeds PROPERTIES LABELS "rules;fuzz")
add_executable(rule_mime_fuzz_replay ${KS_TEST_DIR}/rule_mime_fuzz.cpp)
target_link_libraries(rule_mime_fuzz_replay PRIVATE ks_rules ks_fuzz_replay)
add_test(NAME fuzz_rule_mime_seeds
  COMMAND rule_mime_fuzz_replay ${CMAKE_SOURCE_DIR}/tests/fixtures/mail ${KS_TEST_DIR}/corpus/rule_mime)
set_tests_properties(fuzz_rule_mime_seeds PROPERTIES LABELS "rules;fuzz")
