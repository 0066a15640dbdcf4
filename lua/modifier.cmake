# ctx.modifier: recorded changes, their application to the message, the script repacker.
target_sources(ks_lua PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/modifier.cpp
  ${CMAKE_CURRENT_LIST_DIR}/action_tree.cpp
  ${CMAKE_CURRENT_LIST_DIR}/repacker.cpp
)
target_link_libraries(ks_lua PUBLIC ks_rules)
