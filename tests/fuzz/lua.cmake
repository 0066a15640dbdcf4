# Seed replay of the message-model fuzz target over the shared mail fixtures.
add_executable(mime_message_fuzz_replay ${KS_TEST_DIR}/mime_message_fuzz.cpp)
target_link_libraries(mime_message_fuzz_replay PRIVATE ks_lua ks_fuzz_replay)
add_test(NAME fuzz_mime_message_seeds
  COMMAND mime_message_fuzz_replay --suffix=.eml ${CMAKE_SOURCE_DIR}/tests/fixtures/mail)
set_tests_properties(fuzz_mime_message_seeds PROPERTIES LABELS "lua;fuzz")
