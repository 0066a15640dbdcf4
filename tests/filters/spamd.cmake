# spamd entrance: request parser and session.
ks_test(NAME filters_spamd_request_parser_test LABEL filters
  SOURCES ${KS_TEST_DIR}/spamd_request_parser_test.cpp LIBS ks_filters)
ks_test(NAME filters_spamd_client_test LABEL filters
  SOURCES ${KS_TEST_DIR}/spamd_client_test.cpp LIBS ks_filters)
