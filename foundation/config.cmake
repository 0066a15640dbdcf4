# Configuration value types: token-list converters and text forms.
target_sources(ks_foundation PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/lex_cast.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lex_print.cpp)
