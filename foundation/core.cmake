# Errors, logging, start-up, users, passwords, session ids, decompressors, guards.
target_sources(ks_foundation PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_layer.cpp)
