# Message pipeline: the task, its steps, verdicts and the policy-driver interface.
target_sources(ks_smtp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/verdict.cpp
  ${CMAKE_CURRENT_LIST_DIR}/send.cpp)
# The job storage of the step model lives in the daemon shell.
target_link_libraries(ks_smtp PUBLIC ks_daemon Boost::headers)
