# What the hook drivers and contexts share.
target_sources(ks_policy PRIVATE hook_support.cpp)
