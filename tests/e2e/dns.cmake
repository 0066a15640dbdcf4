# The resolver against nsd, unbound and misbehaving dnspython servers, each on
# its own 127.0.53.N address and port 53; the daemon's resolver file.
ks_script_test(NAME e2e_dns_resolver LABEL e2e COMMAND /usr/bin/python3 ${KS_TEST_DIR}/dns_resolver_test.py TIMEOUT 300)
