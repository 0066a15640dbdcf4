# Hostile MIME shapes (claimed encodings, odd charsets, depth, nesting,
# repeats, a header ending in CR) through the native rules and an SMTP hook:
# each finds the virus, the URL and the keyword, or fails the check.
ks_script_test(NAME e2e_hostile_mime LABEL e2e TIMEOUT 600
               COMMAND /usr/bin/python3 ${KS_TEST_DIR}/hostile_mime_test.py)
