# SMTP server: command-line parser, session and commands, and the TLS stream
# wrapper shared with the client.
target_sources(ks_smtp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/command_parser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_session.cpp)
