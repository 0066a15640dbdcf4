# The milter policy driver: milter_hook's context, its result table and the driver.
target_sources(ks_policy PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/result.cpp
  ${CMAKE_CURRENT_LIST_DIR}/driver.cpp)
target_link_libraries(ks_policy PUBLIC ks_filters)
