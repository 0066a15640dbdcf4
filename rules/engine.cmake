# The rule engine: reduction, match sets, actions, processing, scan report,
# incidents, the check record and its per-check caches of sibling answers.
target_sources(ks_rules PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/engine/match.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/header_transforms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/reductor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/caches.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/check_record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/scan_report.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/incident.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/processing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/engine.cpp)
