# The statistics daemon's service (the cantod client's links and switch).
target_sources(ks_daemon PRIVATE ${CMAKE_CURRENT_LIST_DIR}/cantod.cpp)
target_link_libraries(ks_daemon PUBLIC ks_clients)
