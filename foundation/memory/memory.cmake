# Message buffers: the growing file-backed buffer and its read-only view.
target_sources(ks_foundation PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/const_buffer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/buffer.cpp)
