# Match sets and header actions of the rule engine.
target_sources(ks_rules PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/engine/match.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/header_transforms.cpp)
