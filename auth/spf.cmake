# SPF: macro strings, record terms, record parser, checker and its DNS interface.
target_sources(ks_auth PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/spf/status.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spf/dns_resolver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spf/macro_string.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spf/helpers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spf/explanation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spf/terms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spf/record_parser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spf/checker.cpp)
target_link_libraries(ks_auth PUBLIC ks_foundation)
# The adapter to the daemon's DNS front end, once the resolver is in the tree.
if(TARGET ks_dns)
  target_sources(ks_auth PRIVATE ${CMAKE_CURRENT_LIST_DIR}/spf/resolver_adapter.cpp)
  target_link_libraries(ks_auth PUBLIC ks_dns)
endif()
