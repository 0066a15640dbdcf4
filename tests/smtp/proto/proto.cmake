# The client's protocol model: reply codes, reply parser, extensions, command texts.
ks_test(NAME smtp_client_proto_test LABEL smtp SOURCES ${KS_TEST_DIR}/client_proto_test.cpp LIBS ks_smtp)
