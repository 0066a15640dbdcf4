# Hooks that spend their time in library calls, allocate without end or start
# children that write without end, and a hook chunk that loops at a reload:
# the other entrances are answered within the run limit.
ks_script_test(NAME e2e_hook_limits LABEL e2e TIMEOUT 400 COMMAND /usr/bin/python3 ${KS_TEST_DIR}/hook_limits_test.py)
