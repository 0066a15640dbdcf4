// Client-address conditions: the client against written addresses and
// networks, and against the texts a look-up answered.
#include "rules/conditions/conditions.hpp"

#include "foundation/zx/error.hpp"

#include "error.pb.h"
#include "list.pb.h"
#include "rules.pb.h"

#include <boost/system/system_error.hpp>

#include <cstdint>

namespace ks::legacy::rules::conditions {
namespace {

template <typename Bytes>
bool prefix_equal(const Bytes& a, const Bytes& b, std::uint32_t bits)
{
    for (std::size_t i = 0; i < a.size() && bits > 0; ++i) {
        if (bits >= 8) {
            if (a[i] != b[i])
                return false;
            bits -= 8;
        } else {
            // The shift is done in int and the cast drops what leaves the low byte: with 4 bits
            // left, 0xFF << 4 is 0xFF0 and the mask becomes 0xF0.
            const auto mask = static_cast<std::uint8_t>(0xFF << (8 - bits));
            return (a[i] & mask) == (b[i] & mask);
        }
    }
    return true;
}

bool in_network(const boost::asio::ip::address& client, const boost::asio::ip::address& network, std::uint32_t mask)
{
    // Families are not converted into each other, so an IPv4-mapped IPv6 client does not match an
    // IPv4 network.
    if (client.is_v4() != network.is_v4())
        return false;
    if (client.is_v4())
        return prefix_equal(client.to_v4().to_bytes(), network.to_v4().to_bytes(), mask);
    return prefix_equal(client.to_v6().to_bytes(), network.to_v6().to_bytes(), mask);
}

// For IPv6 the scope counts as well: fe80::1 with scope 2 and fe80::1 with scope 3 are different
// addresses.
bool same_address(const boost::asio::ip::address& a, const boost::asio::ip::address& b)
{
    if (a.is_v4() != b.is_v4())
        return false;
    if (a.is_v4())
        return a.to_v4() == b.to_v4();
    return a.to_v6().to_bytes() == b.to_v6().to_bytes() && a.to_v6().scope_id() == b.to_v6().scope_id();
}

// The scope as its number: an interface name depends on the host.
std::string address_text(const boost::asio::ip::address& a)
{
    // The IPv4 test has to come first, because to_v6 throws on an IPv4 address.
    if (a.is_v4() || a.to_v6().scope_id() == 0)
        return a.to_string();
    auto bare = a.to_v6();
    const auto scope = bare.scope_id();
    // With the scope cleared, to_string prints no suffix of its own, and the number can be
    // appended: scope 2 gives fe80::1%2.
    bare.scope_id(0);
    return bare.to_string() + "%" + std::to_string(scope);
}

}  // namespace

// Tries IPv6 first, then IPv4. The second attempt overwrites the error code, so the exception for
// an unreadable text carries the IPv4 parser's reason.
boost::asio::ip::address parse_ip_address(const std::string& text)
{
    boost::system::error_code ec;
    const auto v6 = boost::asio::ip::make_address_v6(text, ec);
    if (!ec)
        return v6;
    const auto v4 = boost::asio::ip::make_address_v4(text, ec);
    if (!ec)
        return v4;
    throw boost::system::system_error(ec, "Cannot parse IP address " + text);
}

// Looks through the single addresses first and through the networks only without a hit there. The
// first hit ends the search, so an unreadable entry throws only if the search gets as far as that
// entry.
condition_result_t evaluate_src_ip_in_list(const zx::RuleCondition& condition, const boost::asio::ip::address& client,
                                           match_set_t& matches)
{
    const auto& list = condition.src_ip_in_list();
    bool found = false;
    for (const auto& entry : list.addr_list().ip())
        if ((found = same_address(client, parse_ip_address(entry.address()))))
            break;
    if (!found)
        for (const auto& entry : list.net_list().network())
            if ((found = in_network(client, parse_ip_address(entry.address()), entry.mask())))
                break;
    // The result stays the plain hit: negative affects only whether the client is recorded, not
    // the value returned.
    if (found || condition.negative()) {
        match_t match;
        match.src_ip = address_text(client);
        matches.set_whole(std::move(match));
    }
    return condition_result_t::now(found);
}

// Sorts the texts into a temporary condition, those with a slash as networks and the others as
// addresses, and lets evaluate_src_ip_in_list decide. Nothing here sets negative, so the client is
// recorded only on a hit.
condition_result_t match_src_ip_lookup(const std::vector<std::string>& texts, const boost::asio::ip::address& client,
                                       match_set_t& matches)
{
    zx::RuleCondition condition;
    auto* list = condition.mutable_src_ip_in_list();
    list->mutable_net_list();
    list->mutable_addr_list();
    for (const auto& text : texts) {
        const auto slash = text.find('/');
        if (slash == std::string::npos) {
            list->mutable_addr_list()->add_ip()->set_address(text);
            continue;
        }
        // strtoul's reading: an optional sign, a minus wrapping modulo 2^32.
        std::string digits = text.substr(slash + 1);
        bool minus = false;
        if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
            minus = digits[0] == '-';
            digits.erase(0, 1);
        }
        if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos ||
            std::stoull(digits) > 0xFFFFFFFFull)
            throw boost::system::system_error(cf_make_error_code(zx::EC_INVALID_ARGUMENT), "IP network " + text);
        auto mask = static_cast<std::uint32_t>(std::stoull(digits));
        // A mask of -1 becomes 4294967295, which makes prefix_equal compare the complete address;
        // -0 stays 0 and matches every address of that family.
        if (minus)
            mask = static_cast<std::uint32_t>(0u - mask);
        auto* network = list->mutable_net_list()->add_network();
        network->set_address(text.substr(0, slash));
        network->set_mask(mask);
    }
    return evaluate_src_ip_in_list(condition, client, matches);
}

}  // namespace ks::legacy::rules::conditions
