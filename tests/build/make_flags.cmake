# The Makefile's entry points hand CMake the flags they promise.
ks_script_test(NAME build_make_flags LABEL build TIMEOUT 60
  COMMAND /usr/bin/python3 ${KS_TEST_DIR}/make_flags_test.py)
