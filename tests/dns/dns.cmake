# The DNS resolver: codec, configuration reader, text dump, transport and front end.
ks_test(NAME dns_codec_test LABEL dns SOURCES ${KS_TEST_DIR}/codec_test.cpp LIBS ks_dns)
