# The milter service: listeners, client pool and driver factory of the milter
# entrance.
target_sources(ks_daemon PRIVATE ${CMAKE_CURRENT_LIST_DIR}/milter.cpp ${CMAKE_CURRENT_LIST_DIR}/hook_entrance.cpp)
target_link_libraries(ks_daemon PUBLIC ks_filters ks_clients ks_policy)
