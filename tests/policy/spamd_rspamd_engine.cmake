ks_test(NAME policy_spamd_rspamd_engine_test LABEL policy SOURCES ${KS_TEST_DIR}/spamd_rspamd_engine_test.cpp
        LIBS ks_policy)
