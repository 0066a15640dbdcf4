# The sibling daemons' clients: scanning (ostrav), anti-spam, URL categories
# (lirvex) and look-ups (selvad).
target_sources(ks_clients PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ostrav/ipc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ostrav/ostrav.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ostrav/blob_scanner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/antispam/ipc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/antispam/antispam.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lirvex/ipc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lirvex/lirvex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/selvad/ipc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/selvad/selvad.cpp)
