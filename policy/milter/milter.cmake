# The milter policy driver: milter_hook's context, its result table and the driver.
target_sources(ks_policy PRIVATE milter/context.cpp milter/result.cpp milter/driver.cpp)
target_link_libraries(ks_policy PUBLIC ks_filters)
