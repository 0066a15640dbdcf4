// A key answer from the case's DNS map, as the zone would give it.
#pragma once

#include "auth/dkim/key_lookup.hpp"

#include <map>
#include <string>

namespace ks::test {

inline dkim::verify_result_t verify_with(const dkim::signature_t& sig, const std::map<std::string, std::string>& dns)
{
    auto it = dns.find(sig.key_query_name());
    if (it == dns.end())
        return dkim::key_answer_verdict(sig, spf::make_rcode(spf::rcode_nxdomain), {}).result;
    return dkim::key_answer_verdict(sig, {}, {it->second}).result;
}

}  // namespace ks::test
