# Inbound SMTP: command-line and body parsers, session and commands.
ks_test(NAME smtp_command_parser_test LABEL smtp
  SOURCES ${KS_TEST_DIR}/command_parser_test.cpp LIBS ks_smtp)
ks_test(NAME smtp_server_session_test LABEL smtp
  SOURCES ${KS_TEST_DIR}/server_session_test.cpp LIBS ks_smtp)
ks_test(NAME smtp_body_parser_test LABEL smtp
  SOURCES ${KS_TEST_DIR}/body_parser_test.cpp LIBS ks_smtp)
