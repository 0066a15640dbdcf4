# The URL model: the parser that finds URLs in text, the URL value types, and
# the public-suffix table, generated at build time from Debian's publicsuffix data.
set(KS_PUBLIC_SUFFIX_LIST /usr/share/publicsuffix/public_suffix_list.dat CACHE FILEPATH "public suffix list")
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/public_suffix_table.cpp
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/url/gen_public_suffix.py
          ${KS_PUBLIC_SUFFIX_LIST} ${CMAKE_CURRENT_BINARY_DIR}/public_suffix_table.cpp
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/url/gen_public_suffix.py ${KS_PUBLIC_SUFFIX_LIST}
  COMMENT "Generating the public-suffix table")
target_sources(ks_clients PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/url_parser/encoding.cpp
  ${CMAKE_CURRENT_LIST_DIR}/url_parser/url_match.cpp
  ${CMAKE_CURRENT_LIST_DIR}/url_parser/parser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/url/url.cpp
  ${CMAKE_CURRENT_LIST_DIR}/url/public_suffix.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/public_suffix_table.cpp)
target_link_libraries(ks_clients PUBLIC ICU::uc ICU::i18n ICU::data)
