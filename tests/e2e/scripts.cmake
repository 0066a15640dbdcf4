# Script objects over the sibling stand-ins through the SMTP entrance: threat
# scans with cure and repack, spam tags, URL categories, DNS block lists
# served by nsd, and siblings that fail.
ks_script_test(NAME e2e_scripts_scans LABEL e2e TIMEOUT 120
               COMMAND /usr/bin/python3 ${KS_TEST_DIR}/scripts_scans_test.py)
# A hook that waits for the sandbox analysis of each attachment (the sandbox
# stand-in over HTTPS) before its verdict.
ks_script_test(NAME e2e_scripts_sandbox LABEL e2e TIMEOUT 120
               COMMAND /usr/bin/python3 ${KS_TEST_DIR}/scripts_sandbox_test.py)
# The same scans through the milter entrance behind a private Postfix.
ks_script_test(NAME e2e_scripts_milter LABEL e2e TIMEOUT 120
               COMMAND /usr/bin/python3 ${KS_TEST_DIR}/scripts_milter_test.py)
