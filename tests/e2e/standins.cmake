# The statistics and next-hop stand-ins, and scripts/demo starting and stopping.
ks_script_test(NAME e2e_standin_cantod LABEL e2e TIMEOUT 120 COMMAND /usr/bin/python3 ${KS_TEST_DIR}/cantod_standin_test.py)
ks_script_test(NAME e2e_standin_nexthop LABEL e2e TIMEOUT 120 COMMAND /usr/bin/python3 ${KS_TEST_DIR}/nexthop_standin_test.py)
ks_script_test(NAME e2e_demo LABEL e2e TIMEOUT 180 COMMAND /usr/bin/python3 ${KS_TEST_DIR}/demo_test.py)
# Statistics events through the real daemon, with the statistics stand-in's faults.
ks_script_test(NAME e2e_statistics LABEL e2e TIMEOUT 180 COMMAND /usr/bin/python3 ${KS_TEST_DIR}/statistics_test.py)
# The demo road as the README shows it: header, archive with the notice's password, statistics event.
ks_script_test(NAME e2e_demo_road LABEL e2e TIMEOUT 180 COMMAND /usr/bin/python3 ${KS_TEST_DIR}/demo_road_test.py)
