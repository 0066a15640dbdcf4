# The threat scanner of the threat-category conditions.
target_sources(ks_rules PRIVATE ${CMAKE_CURRENT_LIST_DIR}/scan/threat_scanner.cpp)
