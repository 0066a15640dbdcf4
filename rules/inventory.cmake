# The rule engine's inventory: its configuration copy, signals and members.
target_sources(ks_rules PRIVATE ${CMAKE_CURRENT_LIST_DIR}/inventory.cpp)
