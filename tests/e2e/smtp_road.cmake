# The whole road of a message through the daemon: smtp-source and smtplib to
# the SMTP entrance, the mail queue stand-in, smtp_hook verdicts, relay to
# smtp-sink; a next hop that goes away, a daemon restart; Postfix around the
# daemon as an after-queue content filter with XFORWARD. One ctest entry per
# group, each well under a minute.
foreach(group LoadThroughKestrad Verdicts Rebuilt NextHopDown Deferrals BadNextHop Restart Notices EarlyDecision RunawayHook RecurringHookFailure)
  ks_script_test(NAME e2e_smtp_road_${group} LABEL e2e TIMEOUT 90
                 COMMAND /usr/bin/python3 ${KS_TEST_DIR}/smtp_road_test.py ${group})
  set_property(TEST e2e_smtp_road_${group} APPEND PROPERTY LABELS smtp)
endforeach()
# Five ways one entry cannot be handed out, six entries each, and a partial delivery.
ks_script_test(NAME e2e_smtp_road_OneBadEntry LABEL e2e TIMEOUT 300
               COMMAND /usr/bin/python3 ${KS_TEST_DIR}/smtp_road_test.py OneBadEntry)
set_property(TEST e2e_smtp_road_OneBadEntry APPEND PROPERTY LABELS smtp)
# Six refusal points, three attempts each.
ks_script_test(NAME e2e_smtp_road_Refusals LABEL e2e TIMEOUT 180
               COMMAND /usr/bin/python3 ${KS_TEST_DIR}/smtp_road_test.py Refusals)
set_property(TEST e2e_smtp_road_Refusals APPEND PROPERTY LABELS smtp)
# A backlog of 1,500 entries under a descriptor limit of 1,024: longer than the others.
ks_script_test(NAME e2e_smtp_road_Backlog LABEL e2e TIMEOUT 300
               COMMAND /usr/bin/python3 ${KS_TEST_DIR}/smtp_road_test.py Backlog)
set_property(TEST e2e_smtp_road_Backlog APPEND PROPERTY LABELS smtp)
ks_script_test(NAME e2e_smtp_road_postfix LABEL e2e TIMEOUT 90
               COMMAND /usr/bin/python3 ${KS_TEST_DIR}/smtp_road_postfix_test.py)
set_property(TEST e2e_smtp_road_postfix APPEND PROPERTY LABELS smtp)
# 1,500 fresh messages against a next hop that never greets, under the same limit.
ks_script_test(NAME e2e_smtp_road_FreshMailBacklog LABEL e2e TIMEOUT 300
               COMMAND /usr/bin/python3 ${KS_TEST_DIR}/smtp_road_test.py FreshMailBacklog)
set_property(TEST e2e_smtp_road_FreshMailBacklog APPEND PROPERTY LABELS smtp)
