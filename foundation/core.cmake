# Base64, start-up, users, passwords, session ids, decompressors, guards.
target_sources(ks_foundation PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/base64.cpp
  ${CMAKE_CURRENT_LIST_DIR}/header_section.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_escape.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_layer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_id.cpp
  ${CMAKE_CURRENT_LIST_DIR}/password.cpp
  ${CMAKE_CURRENT_LIST_DIR}/make_error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/decompressor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/users.cpp
  ${CMAKE_CURRENT_LIST_DIR}/startup.cpp)
target_link_libraries(ks_foundation PUBLIC OpenSSL::Crypto ZLIB::ZLIB PkgConfig::ZSTD
  Boost::program_options)
