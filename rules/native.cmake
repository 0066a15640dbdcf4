# Native check entrance: message layer, client session and server.
target_sources(ks_rules PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/native/ipc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/native/client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/native/server.cpp)
