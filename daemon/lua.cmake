# The Lua runtime service and the garbage collector of its state.
target_sources(ks_daemon PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/lua.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hook_libraries.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hook_functions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/garbage_collector.cpp)
target_link_libraries(ks_daemon PUBLIC ks_lua ks_policy)
