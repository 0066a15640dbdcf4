# The DNS resolver service and the scripts' DNS interfaces.
ks_test(NAME daemon_dns_resolver_service_test LABEL dns SOURCES ${KS_TEST_DIR}/dns_resolver_service_test.cpp LIBS ks_daemon)
# The SMTP sender's delivery to a host name, as a command for the end-to-end test.
add_executable(smtp_send_host ${KS_TEST_DIR}/smtp_send_host.cpp)
target_link_libraries(smtp_send_host PRIVATE ks_daemon)
target_include_directories(smtp_send_host PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/proto)
