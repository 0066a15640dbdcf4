# The native check service: rule engine and native check server.
target_sources(ks_daemon PRIVATE ${CMAKE_CURRENT_LIST_DIR}/native.cpp)
target_link_libraries(ks_daemon PUBLIC ks_rules)
