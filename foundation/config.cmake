# Configuration value types: token-list converters, text forms and URL values.
target_sources(ks_foundation PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/lex_cast.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lex_print.cpp
  ${CMAKE_CURRENT_LIST_DIR}/url_value.cpp)
