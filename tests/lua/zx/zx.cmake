# The embedded Lua framework and the zarnex modules.
foreach(t state regex coroutine zarnex patterns library_steps finalizer_guard)
  ks_test(NAME lua_${t}_test LABEL lua SOURCES ${KS_TEST_DIR}/${t}_test.cpp LIBS ks_lua)
endforeach()
