// The key look-up of a signature and the verdict from its answer: the TXT
// records at the key query name, through the same look-up interface as SPF.
#pragma once

#include "auth/dkim/signature.hpp"
#include "auth/spf/dns_resolver.hpp"

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ks::dkim {

struct key_verdict_t {
    verify_result_t result;
    std::size_t key_size = 0;  // octets of the decoded public key, when one was parsed
};

// The verdict for a key answer; ec is a response code of spf::rcode_category()
// (the resolver adapter translates the front end's codes). NXDOMAIN means the
// key does not exist: a permanent error (RFC 6376 section 6.1.2), like an
// answer without records; other failures are temporary. The first record is
// the key; one that cannot be parsed, or a failure of the check itself, is
// "key syntax error".
// When parsed is given, it receives the key record that was checked against,
// for the key cache.
key_verdict_t key_answer_verdict(const signature_t& signature, const boost::system::error_code& ec,
                                 const std::vector<std::string>& records,
                                 std::shared_ptr<const key_record_t>* parsed = nullptr);
// The verdict with a key record at hand (one from the key cache).
key_verdict_t key_verdict(const signature_t& signature, const key_record_t& key);

// Looks the key up and calls done with the verdict from the event loop; a
// signature with a preset result gets it without a look-up, posted to the
// loop (never inside the call).
void verify_with_lookup(boost::asio::io_context& loop, spf::dns_resolver_t& resolver,
                        std::shared_ptr<const signature_t> signature, std::function<void(key_verdict_t)> done);

}  // namespace ks::dkim
