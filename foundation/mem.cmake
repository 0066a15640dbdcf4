# Message buffers, readers and text conversion, child processes and their reaper.
target_sources(ks_foundation PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/const_buffer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/buffer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/buffer_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/line_scan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cemetery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spawn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_runner.cpp)
target_link_libraries(ks_foundation PUBLIC ICU::uc ICU::i18n)
