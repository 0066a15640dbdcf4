# rspamd entrances: the text protocol (parser and session) and the HTTP
# protocol (request body and session), with the records both share.
target_sources(ks_filters PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/rspamd/client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rspamd/http_body.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rspamd/http_header_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rspamd/legacy_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rspamd/legacy_request_parser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rspamd/records.cpp)
target_link_libraries(ks_filters PUBLIC nlohmann_json::nlohmann_json)
