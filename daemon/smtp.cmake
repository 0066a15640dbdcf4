# The SMTP entrance service.
target_sources(ks_daemon PRIVATE ${CMAKE_CURRENT_LIST_DIR}/smtp.cpp ${CMAKE_CURRENT_LIST_DIR}/queue_feed.cpp)
target_link_libraries(ks_daemon PUBLIC ks_smtp ks_mailq ks_policy)
