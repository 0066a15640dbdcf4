# Libraries depend downwards only (foundation <- subsystems <- policy <- daemon):
# the tree itself, and the check on trees with a planted fault.
ks_script_test(NAME layout_check_layers LABEL layout TIMEOUT 60
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/scripts/check-layers ${CMAKE_SOURCE_DIR})
ks_script_test(NAME layout_check_layers_faults LABEL layout TIMEOUT 60
  COMMAND /usr/bin/python3 ${KS_TEST_DIR}/check_layers_test.py)
# Each source folder defines one namespace family: the tree itself, and the
# check on trees with a planted stray definition.
ks_script_test(NAME layout_check_namespaces LABEL layout TIMEOUT 60
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/scripts/check-namespaces ${CMAKE_SOURCE_DIR})
ks_script_test(NAME layout_check_namespaces_faults LABEL layout TIMEOUT 60
  COMMAND /usr/bin/python3 ${KS_TEST_DIR}/check_namespaces_test.py)
