# Mail queue, store and strings services.
target_sources(ks_daemon PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/mailq.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store.cpp)
target_link_libraries(ks_daemon PUBLIC ks_mailq ks_store)
