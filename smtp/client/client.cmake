# Outbound SMTP client: protocol model, reply parser, reception and pairing,
# command queue, link and session.
target_sources(ks_smtp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/client_link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/negotiator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/receiver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sender.cpp)
# AUTH PLAIN's initial response is encoded with mimetic's Base64 encoder.
target_link_libraries(ks_smtp PUBLIC ks_mimetic)
