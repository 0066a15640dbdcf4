# The one seed-replay main that every *_fuzz_replay executable links.
add_library(ks_fuzz_replay STATIC ${KS_TEST_DIR}/replay_main.cpp)
