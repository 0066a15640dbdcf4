# Daemon shell: the quorad link, the service interface and inventory, and the
# services of the shell itself.
target_sources(ks_daemon PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/appinfo_reporter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/appstat_reporter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_counter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection_caps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/descriptor_limit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/drop_privileges.cpp
  ${CMAKE_CURRENT_LIST_DIR}/util/endpoints.cpp
  ${CMAKE_CURRENT_LIST_DIR}/util/lua_chunk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inventory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/logger.cpp
  ${CMAKE_CURRENT_LIST_DIR}/prerequisites.cpp
  ${CMAKE_CURRENT_LIST_DIR}/util/sibling_link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/util/ssl_context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/quorad/tie.cpp)
