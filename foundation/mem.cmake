# Readers over message buffers and text conversion.
target_sources(ks_foundation PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/buffer_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/line_scan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_reader.cpp)
target_link_libraries(ks_foundation PUBLIC ICU::uc ICU::i18n)
