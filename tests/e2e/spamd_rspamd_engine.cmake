# The anti-spam engine's verdict through the spamd and rspamd entrances, with
# the sibling stand-ins; the never-answering engine apart, as it waits out the
# hooks' time limit.
ks_script_test(NAME e2e_spamd_rspamd_engine LABEL e2e
               COMMAND /usr/bin/python3 ${KS_TEST_DIR}/spamd_rspamd_engine_test.py EngineReports)
ks_script_test(NAME e2e_spamd_rspamd_engine_time_limit LABEL e2e
               COMMAND /usr/bin/python3 ${KS_TEST_DIR}/spamd_rspamd_engine_test.py EngineNeverAnswers)
