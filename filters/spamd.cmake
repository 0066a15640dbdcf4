# spamd entrance: request parser and session.
target_sources(ks_filters PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/spamd/client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spamd/request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spamd/request_parser.cpp)
