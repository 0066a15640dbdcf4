# The URL model: finder, URL type, public suffixes.
ks_test(NAME clients_url_test LABEL clients
  SOURCES ${KS_TEST_DIR}/url_parser_test.cpp ${KS_TEST_DIR}/url_test.cpp ${KS_TEST_DIR}/public_suffix_test.cpp
  LIBS ks_clients)
