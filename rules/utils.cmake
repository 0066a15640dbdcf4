# The parser of the strings files that translations are written in, and the
# rule engine's small generic helpers.
target_sources(ks_rules PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/utils/strings_parser_exception.cpp
  ${CMAKE_CURRENT_LIST_DIR}/utils/strings_parser.cpp)
