# The statistics daemon's client: events framed over one link, queued while the link is made.
target_sources(ks_clients PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/cantod/ipc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cantod/cantod.cpp)
target_link_libraries(ks_clients PUBLIC Boost::headers)
