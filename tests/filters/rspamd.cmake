# rspamd entrances: text-protocol parser and session, HTTP session.
ks_test(NAME filters_rspamd_legacy_request_parser_test LABEL filters
  SOURCES ${KS_TEST_DIR}/rspamd_legacy_request_parser_test.cpp LIBS ks_filters)
ks_test(NAME filters_rspamd_client_test LABEL filters
  SOURCES ${KS_TEST_DIR}/rspamd_client_test.cpp LIBS ks_filters)
