# Message bytes relayed through two kestrads arrive byte for byte (dot lines, bare LF,
# 8-bit), and with their dots through Postfix in front of kestrad.
ks_script_test(NAME e2e_smtp_transparency LABEL e2e TIMEOUT 120
               COMMAND /usr/bin/python3 ${KS_TEST_DIR}/smtp_transparency_test.py)
set_property(TEST e2e_smtp_transparency APPEND PROPERTY LABELS smtp)
