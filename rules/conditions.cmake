# Conditions decided from the request itself, the name matchers, and the
# conditions backed by the sibling daemons and the DNS block lists (their
# scanners in scan/ and zxs/).
target_sources(ks_rules PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/conditions/pattern.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conditions/header_match.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conditions/mime_regex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conditions/envelope.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conditions/src_ip.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conditions/name_matchers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conditions/lookup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conditions/spam_score.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conditions/threat_category.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conditions/url_category.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conditions/dnsxl.cpp)
target_link_libraries(ks_rules PUBLIC Boost::regex ICU::uc ICU::i18n ks_clients ks_auth)
