ks_test(NAME daemon_lua_runtime_test LABEL lua SOURCES ${KS_TEST_DIR}/lua_runtime_test.cpp LIBS ks_daemon)
