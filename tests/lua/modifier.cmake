ks_test(NAME lua_modifier_test LABEL lua SOURCES ${KS_TEST_DIR}/modifier_test.cpp LIBS ks_lua)
ks_test(NAME lua_repack_test LABEL lua SOURCES ${KS_TEST_DIR}/repack_test.cpp LIBS ks_lua)
