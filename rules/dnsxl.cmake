# The DNS block-list engine of the rule engine, over its own query manager.
target_sources(ks_rules PRIVATE ${CMAKE_CURRENT_LIST_DIR}/dnsxl/engine.cpp)
target_link_libraries(ks_rules PUBLIC ks_dns)
