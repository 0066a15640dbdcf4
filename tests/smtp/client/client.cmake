# Outbound SMTP client: reception and pairing, link and session.
ks_test(NAME smtp_client_link_test LABEL smtp SOURCES ${KS_TEST_DIR}/client_link_test.cpp LIBS ks_smtp)
ks_test(NAME smtp_client_session_test LABEL smtp SOURCES ${KS_TEST_DIR}/client_session_test.cpp
  LIBS ks_smtp ks_daemon)
# Delivers one message through the sender service, for the tests against real
# SMTP servers.
add_executable(smtp_client_deliver ${KS_TEST_DIR}/smtp_deliver.cpp)
target_link_libraries(smtp_client_deliver PRIVATE ks_daemon ks_smtp)
ks_script_test(NAME smtp_client_peers_test LABEL smtp TIMEOUT 240
  COMMAND /usr/bin/python3 ${KS_TEST_DIR}/client_peers_test.py)
