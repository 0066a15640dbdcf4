# The suite library's error codes, logger and rule-set printer.
foreach(t error log rules_printer)
  ks_test(NAME foundation_${t}_test LABEL foundation
    SOURCES ${KS_TEST_DIR}/${t}_test.cpp LIBS ks_foundation)
endforeach()
