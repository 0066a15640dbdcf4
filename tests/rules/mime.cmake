ks_test(NAME rules_mime_test LABEL rules
  SOURCES ${KS_TEST_DIR}/mime_message_test.cpp LIBS ks_rules)
