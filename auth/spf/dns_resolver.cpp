/*
 * Wraps DNS response codes as Boost error codes, so that look-up callbacks can report and test
 * them like other failures. Two category objects share one identifier: make_rcode uses the plain
 * one, make_timed_out_rcode the one with the longer text, and is_rcode accepts codes of both.
 */
#include "auth/spf/dns_resolver.hpp"

namespace ks::spf {
namespace {

// Shared by rcode_category_t and timed_out_category_t, whose codes compare equal.
constexpr unsigned long long rcode_category_id = 0x6b73737066726364ULL;

class rcode_category_t : public boost::system::error_category {
public:
    rcode_category_t() noexcept : error_category(rcode_category_id) {}
    const char* name() const noexcept override { return "dns.rcode"; }
    std::string message(int ev) const override
    {
        switch (ev) {
        case 0:
            return "No Error";
        case 1:
            return "Format Error";
        case 2:
            return "Server Failure";
        case 3:
            return "Non-Existent Domain";
        case 4:
            return "Not Implemented";
        case 5:
            return "Query Refused";
        }
        return "DNS response code " + std::to_string(ev);
    }
};

// No server answered in time: the same codes, with the cause in their text.
class timed_out_category_t final : public rcode_category_t {
public:
    std::string message(int ev) const override { return rcode_category_t::message(ev) + " (timed out)"; }
};

}  // namespace

const boost::system::error_category& rcode_category() noexcept
{
    // An error_code keeps only a pointer to its category, so the category has to be a static that
    // outlives the codes handed out.
    static const rcode_category_t category;
    return category;
}

boost::system::error_code make_timed_out_rcode() noexcept
{
    static const timed_out_category_t category;
    return {rcode_servfail, category};
}

boost::system::error_code make_rcode(int rcode) noexcept
{
    return {rcode, rcode_category()};
}

bool is_rcode(const boost::system::error_code& ec, int rcode) noexcept
{
    // Categories compare by identifier here, so a timed-out code also passes is_rcode(ec,
    // rcode_servfail).
    return ec.value() == rcode && ec.category() == rcode_category();
}

}  // namespace ks::spf
