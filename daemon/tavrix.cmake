# The sandbox-analysis service.
target_sources(ks_daemon PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tavrix.cpp)
target_link_libraries(ks_daemon PUBLIC ks_sandbox ks_dns)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/tavrix.cpp PROPERTIES COMPILE_DEFINITIONS KS_VERSION="${PROJECT_VERSION}")
