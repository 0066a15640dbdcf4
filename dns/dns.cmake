# The DNS resolver: wire codec, transport and resolution, front end.
target_sources(ks_dns PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/codec/wire.cpp
  ${CMAKE_CURRENT_LIST_DIR}/codec/rrdata.cpp
  ${CMAKE_CURRENT_LIST_DIR}/codec/message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/codec/dump.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client/query.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client/udp_socket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client/tcp_socket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client/query_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client/resolve.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client/dual_stack_resolver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resolver/resolver_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resolver/resolver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resolver/domain_connector.cpp
)
