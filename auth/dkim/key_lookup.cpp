/*
 * Turns the TXT answer for a signature's key name into a verdict. verify_with_lookup asks the
 * resolver and hands the answer to key_answer_verdict, which sorts out the failures, parses the
 * first record and leaves the check itself to key_verdict. A result the signature already carries
 * wins at each of these steps.
 */
#include "auth/dkim/key_lookup.hpp"

#include "auth/dkim/key_record.hpp"
#include "auth/spf/helpers.hpp"

#include <boost/asio/post.hpp>

namespace ks::dkim {

key_verdict_t key_verdict(const signature_t& signature, const key_record_t& key)
{
    if (signature.has_result())
        return {signature.result(), 0};
    // The size is reported whatever the outcome of the check; a size of 0 beside a preset result
    // means the key was not consulted.
    return {signature.verify(key), key.public_key().size()};
}

key_verdict_t key_answer_verdict(const signature_t& signature, const boost::system::error_code& ec,
                                 const std::vector<std::string>& records, std::shared_ptr<const key_record_t>* parsed)
{
    if (signature.has_result())
        return {signature.result(), 0};
    // A key name that cannot be asked (an empty or overlong label from d= or
    // s=) has no key however often it is tried: no look-up failed.
    if (!spf::is_queryable_name(signature.key_query_name()))
        return {{permerror, "no key for signature"}, 0};
    // This test must precede the general one on ec, which would report a missing key as a
    // temporary error.
    if (spf::is_rcode(ec, spf::rcode_nxdomain))
        return {{permerror, "no key for signature"}, 0};
    if (ec)
        return {{temperror, "key unavailable: " + ec.message()}, 0};
    if (records.empty())
        return {{permerror, "no key for signature"}, 0};
    try {
        auto key =
            std::make_shared<const key_record_t>(parse_key_record(records.front().data(), records.front().size()));
        key_verdict_t verdict = key_verdict(signature, *key);
        // Reached only when the check has returned: a record that makes it throw is never handed
        // out through parsed.
        if (parsed != nullptr)
            *parsed = std::move(key);
        return verdict;
    } catch (const std::runtime_error&) {
        // A std::logic_error, which verify() throws when the digests were never computed, is not
        // caught here and reaches the caller.
        return {{permerror, "key syntax error"}, 0};
    }
}

void verify_with_lookup(boost::asio::io_context& loop, spf::dns_resolver_t& resolver,
                        std::shared_ptr<const signature_t> signature, std::function<void(key_verdict_t)> done)
{
    if (signature->has_result()) {
        // Nothing to look up: the verdict is known, and still delivered later.
        boost::asio::post(loop, [signature, done = std::move(done)] { done({signature->result(), 0}); });
        return;
    }
    // The callback holds a share of the signature, which keeps it alive until the answer comes.
    resolver.resolve_txt(signature->key_query_name(),
                         [signature, done = std::move(done)](const boost::system::error_code& ec,
                                                             const std::vector<std::string>& records) {
                             done(key_answer_verdict(*signature, ec, records));
                         });
}

}  // namespace ks::dkim
