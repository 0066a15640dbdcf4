# Sandbox-analysis API client: JSON records, errors, answers, requests and
# the streamed upload body.
target_sources(ks_sandbox PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/tavrix/api_error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tavrix/client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tavrix/connection_pool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tavrix/connector.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tavrix/log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tavrix/model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tavrix/parse.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tavrix/requests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tavrix/upload_body.cpp)
target_link_libraries(ks_sandbox PUBLIC ks_foundation nlohmann_json::nlohmann_json Boost::headers OpenSSL::SSL OpenSSL::Crypto)
# The daemon's analyses: the analyzer and its tasks.
target_sources(ks_sandbox PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/analysis/analyzer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/analysis/task.cpp)
