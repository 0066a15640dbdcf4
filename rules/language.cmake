# Rule language: tokens, grammar and parser of the text form of rule sets.
target_sources(ks_rules PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/language/rule_lexer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/language/rule_parser.cpp)
