ks_test(NAME rules_native_session_test LABEL rules
  SOURCES ${KS_TEST_DIR}/native_session_test.cpp LIBS ks_rules)
ks_test(NAME rules_native_server_test LABEL rules
  SOURCES ${KS_TEST_DIR}/native_server_test.cpp LIBS ks_rules Boost::filesystem)
