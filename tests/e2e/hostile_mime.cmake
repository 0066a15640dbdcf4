# Hostile MIME shapes (claimed encodings, odd charsets, depth, nesting,
# repeats, a header ending in CR) through the native rules and an SMTP hook:
# each finds the virus, the URL and the keyword, or fails the check.
ks_script_test(NAME e2e_hostile_mime LABEL e2e TIMEOUT 600
               COMMAND /usr/bin/python3 ${KS_TEST_DIR}/hostile_mime_test.py)
# The generated MIME table through an SMTP hook, judged against Python's email.
ks_script_test(NAME e2e_mime_hook_table LABEL e2e TIMEOUT 900
               COMMAND /usr/bin/python3 ${KS_TEST_DIR}/mime_hook_table_test.py)
