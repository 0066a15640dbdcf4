# Seed replay of the URL finder's fuzz target.
add_executable(url_parser_fuzz_replay ${KS_TEST_DIR}/url_parser_fuzz.cpp)
target_link_libraries(url_parser_fuzz_replay PRIVATE ks_clients ks_fuzz_replay)
add_test(NAME fuzz_url_parser_seeds COMMAND url_parser_fuzz_replay ${KS_TEST_DIR}/corpus/url_parser)
set_tests_properties(fuzz_url_parser_seeds PROPERTIES LABELS "clients;fuzz")
