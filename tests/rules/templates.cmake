ks_test(NAME rules_strings_parser_test LABEL rules
  SOURCES ${KS_TEST_DIR}/strings_parser_test.cpp LIBS ks_rules)
ks_test(NAME rules_templates_test LABEL rules
  SOURCES ${KS_TEST_DIR}/templates_test.cpp LIBS ks_rules)
ks_test(NAME rules_zip_builder_test LABEL rules
  SOURCES ${KS_TEST_DIR}/zip_builder_test.cpp LIBS ks_rules ZLIB::ZLIB)
