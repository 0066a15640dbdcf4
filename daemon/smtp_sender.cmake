# SMTP sender service: outbound deliveries through the SMTP client.
target_sources(ks_daemon PRIVATE ${CMAKE_CURRENT_LIST_DIR}/smtp_sender.cpp)
target_link_libraries(ks_daemon PUBLIC ks_smtp)
