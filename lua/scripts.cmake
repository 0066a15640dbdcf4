# The Lua chunks of lua/scripts/, compiled into ks_lua at build time.
file(GLOB ks_lua_scripts CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/scripts/*.lua)
list(SORT ks_lua_scripts)
set(ks_lua_scripts_cpp ${CMAKE_CURRENT_BINARY_DIR}/lua_scripts.cpp)
add_custom_command(
  OUTPUT ${ks_lua_scripts_cpp}
  COMMAND ${CMAKE_COMMAND} -DOUT=${ks_lua_scripts_cpp} -DNAMESPACE=ks::lua::scripts
          "-DFILES=${ks_lua_scripts}" -P ${CMAKE_SOURCE_DIR}/cmake/embed_lua.cmake
  DEPENDS ${ks_lua_scripts} ${CMAKE_SOURCE_DIR}/cmake/embed_lua.cmake
  COMMENT "Embedding the Lua scripts"
  VERBATIM)
target_sources(ks_lua PRIVATE ${ks_lua_scripts_cpp})
