# SMTP server: command-line and body parsers, session and commands.
target_sources(ks_smtp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/body_parser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_parser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_session.cpp)
