ks_test(NAME lua_state_test LABEL lua SOURCES ${KS_TEST_DIR}/state_test.cpp LIBS ks_lua)
ks_test(NAME lua_regex_test LABEL lua SOURCES ${KS_TEST_DIR}/regex_test.cpp LIBS ks_lua)
ks_test(NAME lua_coroutine_test LABEL lua SOURCES ${KS_TEST_DIR}/coroutine_test.cpp LIBS ks_lua)
ks_test(NAME lua_zarnex_test LABEL lua SOURCES ${KS_TEST_DIR}/zarnex_test.cpp LIBS ks_lua)
