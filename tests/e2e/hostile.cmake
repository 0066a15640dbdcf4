# Hostile clients against both entrances of the real daemon, one test per
# kind of attack so that the long-running time-limit cases run in parallel.
foreach(case DescriptorExhaustion ConnectionLimit EnvelopeBytes LogEscaping)
  ks_script_test(NAME e2e_hostile_${case} LABEL e2e TIMEOUT 180
                 COMMAND /usr/bin/python3 ${KS_TEST_DIR}/hostile_test.py ${case})
endforeach()
# These wait for the real time limits (five and six minutes).
ks_script_test(NAME e2e_hostile_SlowSenders LABEL e2e TIMEOUT 600
               COMMAND /usr/bin/python3 ${KS_TEST_DIR}/hostile_test.py SlowSenders)
ks_script_test(NAME e2e_hostile_MilterPackets LABEL e2e TIMEOUT 600
               COMMAND /usr/bin/python3 ${KS_TEST_DIR}/hostile_test.py MilterPackets)
