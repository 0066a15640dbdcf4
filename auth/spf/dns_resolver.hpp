// The DNS look-ups of SPF (and of DKIM keys): the one interface through which
// the checker reaches DNS, so that it depends neither on the resolver nor on
// the event loop. Failures are DNS response codes of rcode_category().
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <string>
#include <vector>

namespace ks::spf {

// Response codes as error codes: 0 success, 1 FORMERR, 2 SERVFAIL, 3 NXDOMAIN.
const boost::system::error_category& rcode_category() noexcept;
boost::system::error_code make_rcode(int rcode) noexcept;
constexpr int rcode_formerr = 1;
constexpr int rcode_servfail = 2;
constexpr int rcode_nxdomain = 3;
bool is_rcode(const boost::system::error_code& ec, int rcode) noexcept;
// Server Failure for a look-up that no server answered in time; its text
// says so ("Server Failure (timed out)").
boost::system::error_code make_timed_out_rcode() noexcept;

class dns_resolver_t {
public:
    template <typename T>
    using callback_t = std::function<void(const boost::system::error_code&, const std::vector<T>&)>;
    using a_callback_t = callback_t<boost::asio::ip::address_v4>;
    using aaaa_callback_t = callback_t<boost::asio::ip::address_v6>;
    using names_callback_t = callback_t<std::string>;

    virtual ~dns_resolver_t() = default;
    // Each callback is called at most once, from the event loop and never
    // inside the requesting call; every failure comes with an empty list.
    virtual void resolve_a(const std::string& name, a_callback_t callback) = 0;
    virtual void resolve_aaaa(const std::string& name, aaaa_callback_t callback) = 0;
    // Exchange names in the order the resolver returns them.
    virtual void resolve_mx(const std::string& name, names_callback_t callback) = 0;
    virtual void resolve_ptr(const std::string& name, names_callback_t callback) = 0;
    // One string per TXT record, its character-strings joined.
    virtual void resolve_txt(const std::string& name, names_callback_t callback) = 0;
};

}  // namespace ks::spf
