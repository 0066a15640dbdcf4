# The rule engine's exception maker.
target_sources(ks_foundation PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/make_exception.cpp)
