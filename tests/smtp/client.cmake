# Outbound SMTP client: protocol model, reception and pairing, link and session.
ks_test(NAME smtp_client_proto_test LABEL smtp SOURCES ${KS_TEST_DIR}/client_proto_test.cpp LIBS ks_smtp)
