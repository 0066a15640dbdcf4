# The repacker of the native check road.
target_sources(ks_rules PRIVATE ${CMAKE_CURRENT_LIST_DIR}/repacker/filter.cpp)
