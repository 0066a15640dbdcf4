# The SPF service.
target_sources(ks_daemon PRIVATE ${CMAKE_CURRENT_LIST_DIR}/spf.cpp)
target_link_libraries(ks_daemon PUBLIC ks_auth)
