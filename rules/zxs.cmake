# The URL scanner and checker of the URL-category conditions, and the
# calendar-text unfolding it reads text parts with.
target_sources(ks_rules PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/zxs/zxs_checker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zxs/url_scanner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/calendar_text.cpp)
