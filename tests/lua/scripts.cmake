# The embedded Lua chunks (lua/scripts/) parse as Lua 5.3.
find_program(KS_LUAC NAMES luac5.3 luac)
if(KS_LUAC)
  file(GLOB ks_lua_script_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/lua/scripts/*.lua)
  list(SORT ks_lua_script_files)
  add_test(NAME lua_scripts_parse COMMAND ${KS_LUAC} -p ${ks_lua_script_files})
  set_tests_properties(lua_scripts_parse PROPERTIES LABELS lua)
endif()
