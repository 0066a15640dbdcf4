# The protocol model of the outbound client: commands, EHLO extensions, reply
# codes, the reply parser and reply rendering.
target_sources(ks_smtp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/extensions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/replies.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reply_code.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reply_parser.cpp)
