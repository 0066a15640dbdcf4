#include "auth/spf/dns_resolver.hpp"

namespace ks::spf {
namespace {

class rcode_category_t : public boost::system::error_category {
public:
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

}  // namespace

const boost::system::error_category& rcode_category() noexcept
{
    static const rcode_category_t category;
    return category;
}

boost::system::error_code make_rcode(int rcode) noexcept
{
    return {rcode, rcode_category()};
}

bool is_rcode(const boost::system::error_code& ec, int rcode) noexcept
{
    return ec.value() == rcode && ec.category() == rcode_category();
}

}  // namespace ks::spf
