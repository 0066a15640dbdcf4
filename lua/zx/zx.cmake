# The embedded Lua framework (state, registry, coroutines, errors) and the
# zarnex, regex, lookup and dnsxl modules.
target_sources(ks_lua PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/registry_ref.cpp
  ${CMAKE_CURRENT_LIST_DIR}/coroutine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/finalizer_guard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/patterns.cpp
  ${CMAKE_CURRENT_LIST_DIR}/library_steps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/regex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zarnex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ip_address.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lookup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dnsxl.cpp)
