# The spamd policy drivers: spamd_report_hook's context and the report and
# process drivers.
target_sources(ks_policy PRIVATE spamd/context.cpp spamd/driver.cpp)
