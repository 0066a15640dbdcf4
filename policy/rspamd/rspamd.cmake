# The rspamd policy driver: rspamd_hook's context, its result table and the driver.
target_sources(ks_policy PRIVATE rspamd/context.cpp rspamd/driver.cpp)
