# Seed replay of the DNS message decoder's fuzz target; the fuzzing run
# itself is bench/fuzz_dns_message.
add_executable(dns_message_fuzz_replay ${KS_TEST_DIR}/dns_message_fuzz.cpp)
target_link_libraries(dns_message_fuzz_replay PRIVATE ks_dns ks_fuzz_replay)
target_include_directories(dns_message_fuzz_replay PRIVATE ${CMAKE_SOURCE_DIR})
add_test(NAME fuzz_dns_message_seeds
  COMMAND dns_message_fuzz_replay ${KS_TEST_DIR}/corpus/dns_message)
set_tests_properties(fuzz_dns_message_seeds PROPERTIES LABELS "dns;fuzz")
