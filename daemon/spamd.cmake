# The spamd and rspamd services: listeners, client pools and driver factories
# of the spamd and both rspamd entrances.
target_sources(ks_daemon PRIVATE ${CMAKE_CURRENT_LIST_DIR}/spamd.cpp ${CMAKE_CURRENT_LIST_DIR}/rspamd.cpp)
target_link_libraries(ks_daemon PUBLIC ks_filters ks_clients ks_policy)
