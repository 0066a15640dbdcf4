# The services of the scanning daemon, the anti-spam engine, the URL-category
# and look-up daemons (their clients' links), and the script-side operations over them.
target_sources(ks_daemon PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ostrav.cpp
  ${CMAKE_CURRENT_LIST_DIR}/antispam.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lirvex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/selvad.cpp
  ${CMAKE_CURRENT_LIST_DIR}/script_clients.cpp)
target_link_libraries(ks_daemon PUBLIC ks_clients)
