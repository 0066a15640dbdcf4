# Conditions decided from the request itself, and the name matchers.
target_sources(ks_rules PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/conditions/pattern.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conditions/header_match.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conditions/mime_regex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conditions/envelope.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conditions/src_ip.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conditions/name_matchers.cpp)
target_link_libraries(ks_rules PUBLIC Boost::regex ICU::uc ICU::i18n)
