# The milter policy driver: milter_hook's context, its result table and the
# driver that answers the milter session; the hook-run pieces it shares with
# the other drivers.
target_sources(ks_policy PRIVATE hook_run.cpp milter/context.cpp milter/result.cpp milter/driver.cpp)
target_link_libraries(ks_policy PUBLIC ks_filters)
