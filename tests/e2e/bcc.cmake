# The BCC entrance end to end: swaks, the sandbox stand-in, report mails at
# smtp-sink, the sandbox through tinyproxy and through proxies that fail,
# two platforms with differing verdicts before a strict next hop, and a
# restart while a copy is under analysis, and reports past the bound of
# deliveries waiting for a next hop that never greets.
foreach(group Backlog Reports Resume Proxy Platforms Restart)
  ks_script_test(NAME e2e_bcc_${group} LABEL e2e TIMEOUT 240
                 COMMAND /usr/bin/python3 ${KS_TEST_DIR}/bcc_test.py ${group})
  set_property(TEST e2e_bcc_${group} APPEND PROPERTY LABELS sandbox)
endforeach()
