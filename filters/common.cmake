# What the spamd and rspamd sessions share: their connection with its time
# limits and body file, the request bodies, the length values and log texts.
target_sources(ks_filters PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/common/body_buffer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common/held_bytes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common/log_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common/request_channel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common/request_text.cpp)
