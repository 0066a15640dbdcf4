# The rule engine's MIME model: parsing, walking, editing and serialising.
target_sources(ks_rules PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/mime/header_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mime/mimetic_message.cpp)
target_link_libraries(ks_rules PUBLIC ks_mimetic OpenSSL::Crypto)
