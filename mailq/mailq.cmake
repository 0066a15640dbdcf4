# Mail queue client, queue store and queues.
target_sources(ks_mailq PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ipc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mailq.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scoped_update.cpp
  ${CMAKE_CURRENT_LIST_DIR}/entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mime_part.cpp)
target_link_libraries(ks_mailq PUBLIC ks_foundation ks_proto nlohmann_json::nlohmann_json)
