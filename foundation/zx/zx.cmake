# The suite library's error codes, logger, descriptor guard and rule-set printer.
target_sources(ks_foundation PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rule_printer.cpp)
