# The rule engine's inventory as a service of the daemon.
target_sources(ks_daemon PRIVATE ${CMAKE_CURRENT_LIST_DIR}/legacy_inventory.cpp)
target_link_libraries(ks_daemon PUBLIC ks_rules)
