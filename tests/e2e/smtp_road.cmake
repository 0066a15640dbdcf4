# The whole road of a message through the daemon: smtp-source and smtplib to
# the SMTP entrance, the mail queue stand-in, smtp_hook verdicts, relay to
# smtp-sink; a next hop that goes away, a daemon restart; Postfix around the
# daemon as an after-queue content filter with XFORWARD. One ctest entry per
# group, each well under a minute.
foreach(group LoadThroughKestrad Verdicts Rebuilt NextHopDown BadNextHop Restart Refusals Notices EarlyDecision RunawayHook)
  ks_script_test(NAME e2e_smtp_road_${group} LABEL e2e TIMEOUT 90
                 COMMAND /usr/bin/python3 ${KS_TEST_DIR}/smtp_road_test.py ${group})
  set_property(TEST e2e_smtp_road_${group} APPEND PROPERTY LABELS smtp)
endforeach()
ks_script_test(NAME e2e_smtp_road_postfix LABEL e2e TIMEOUT 90
               COMMAND /usr/bin/python3 ${KS_TEST_DIR}/smtp_road_postfix_test.py)
set_property(TEST e2e_smtp_road_postfix APPEND PROPERTY LABELS smtp)
