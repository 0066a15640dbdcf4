# Child processes: spawning, the runner and the reaper.
target_sources(ks_foundation PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/cemetery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spawn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_runner.cpp)
