// What the script API does around a signature: look the key up, parse it,
// verify; the key-look-up outcomes it reports are reproduced here so that
// peer cases can state the full verdict.
#pragma once

#include "auth/dkim/key_record.hpp"
#include "auth/dkim/signature.hpp"

#include <map>
#include <string>

namespace ks::test {

inline dkim::verify_result_t verify_with(const dkim::signature_t& sig, const std::map<std::string, std::string>& dns)
{
    if (sig.has_result())
        return sig.result();
    auto it = dns.find(sig.key_query_name());
    if (it == dns.end())
        return {dkim::permerror, "no key for signature"};
    try {
        return sig.verify(dkim::parse_key_record(it->second.data(), it->second.size()));
    } catch (const std::exception&) {
        return {dkim::permerror, "key syntax error"};
    }
}

} // namespace ks::test
