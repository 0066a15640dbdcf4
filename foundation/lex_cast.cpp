// Token-list converters for the address and network value types.
#include "foundation/lex_cast.hpp"

#include "foundation/zx/error.hpp"

#include "error.pb.h"
#include "network.pb.h"
#include "socket.pb.h"

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>

namespace {

// Each rejection below ends here, so callers get one error code and only the text tells the cases
// apart.
[[noreturn]] void throw_invalid_value(const std::string& what)
{
    throw boost::system::system_error(cf_make_error_code(zx::EC_INVALID_OPTION_VALUE), what);
}

// True when every bit after the first prefix bits is zero.
template <typename Bytes>
bool host_bits_clear(const Bytes& bytes, unsigned prefix)
{
    std::size_t i = prefix / 8;
    // A prefix on a byte boundary skips this step; a full-length one (32 for IPv4) has i already
    // past the last byte, which must not be read.
    if (prefix % 8 != 0) {
        const auto low_bits = static_cast<std::uint8_t>(0xFFu >> (prefix % 8));
        if ((bytes[i] & low_bits) != 0)
            return false;
        ++i;
    }
    for (; i < bytes.size(); ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

}  // namespace

template <>
void cf_lex_cast<zx::IPAddress>(zx::IPAddress* target, const std::vector<std::string>& tokens)
{
    if (tokens.empty())
        throw_invalid_value("IP address: no value");
    const std::string& token = tokens.back();
    if (token.empty()) {
        target->set_address(std::string());
        return;
    }
    boost::system::error_code ec;
    // Parsed only to check the syntax; the result is dropped. On failure the target keeps its
    // earlier address.
    boost::asio::ip::make_address(token, ec);
    if (ec)
        throw_invalid_value("IP address \"" + token + "\"");
    target->set_address(token);
}

template <>
void cf_lex_cast<zx::IPNetwork>(zx::IPNetwork* target, const std::vector<std::string>& tokens)
{
    if (tokens.empty())
        throw_invalid_value("IP network: no value");
    // The fields are set only after the last check, so a rejected network leaves the target empty,
    // not with its old value.
    target->Clear();
    const std::string& token = tokens.back();
    // Splits at the first slash; a second one ends up in the prefix text and fails the digit
    // check.
    const auto slash = token.find('/');
    if (slash == std::string::npos)
        throw_invalid_value("IP network \"" + token + "\": no prefix length");

    const std::string address_text = token.substr(0, slash);
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(address_text, ec);
    // The system's code would tell a reader of the rule text nothing.
    if (ec)
        throw_invalid_value("IP network \"" + token + "\": bad address");

    const std::string prefix_text = token.substr(slash + 1);
    // std::stoul alone would accept a sign or leading blanks and read "24x" as 24.
    if (prefix_text.empty() || prefix_text.find_first_not_of("0123456789") != std::string::npos)
        throw_invalid_value("IP network \"" + token + "\": bad prefix length");
    const unsigned max_prefix = address.is_v4() ? 32 : 128;
    // Leading zeros aside, more than three digits is too long for any family.
    const auto digits = prefix_text.find_first_not_of('0');
    // "0024" has two significant digits and passes. A longer number could make std::stoul throw
    // std::out_of_range, so it is replaced by max_prefix + 1, which the next check refuses. All
    // zeros count as prefix 0.
    const bool short_enough = digits == std::string::npos || prefix_text.size() - digits <= 3;
    const unsigned prefix = short_enough ? static_cast<unsigned>(std::stoul(prefix_text)) : max_prefix + 1;
    if (prefix > max_prefix)
        throw_invalid_value("IP network \"" + token + "\": prefix too long");
    // The range check above keeps the prefix within the 4 or 16 bytes indexed here.
    const bool clear = address.is_v4() ? host_bits_clear(address.to_v4().to_bytes(), prefix)
                                       : host_bits_clear(address.to_v6().to_bytes(), prefix);
    if (!clear)
        throw_invalid_value("IP network \"" + token + "\": address bits set beyond the prefix");

    target->set_address(address_text);
    target->set_mask(prefix);
}
