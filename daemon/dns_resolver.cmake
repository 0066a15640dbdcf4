# The DNS resolver service.
target_sources(ks_daemon PRIVATE ${CMAKE_CURRENT_LIST_DIR}/dns_resolver.cpp)
target_link_libraries(ks_daemon PUBLIC ks_dns ks_auth ks_lua)
