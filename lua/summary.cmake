# What a hook saw of its message: log text, reason, statistics event, incident.
target_sources(ks_lua PRIVATE summary.cpp)
