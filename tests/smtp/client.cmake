# Outbound SMTP client: protocol model, reception and pairing, link and session.
ks_test(NAME smtp_client_proto_test LABEL smtp SOURCES ${KS_TEST_DIR}/client_proto_test.cpp LIBS ks_smtp)
ks_test(NAME smtp_client_link_test LABEL smtp SOURCES ${KS_TEST_DIR}/client_link_test.cpp LIBS ks_smtp)
ks_test(NAME smtp_client_session_test LABEL smtp SOURCES ${KS_TEST_DIR}/client_session_test.cpp
  LIBS ks_smtp ks_daemon)
