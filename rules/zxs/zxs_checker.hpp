// What the URL-category conditions ask of the URL-category daemon: the
// categories of one URL. The daemon's client is wrapped here so that the
// rule engine sees only this interface.
#pragma once

#include "url_category.pb.h"

#include <boost/optional.hpp>

#include <exception>
#include <functional>
#include <string>
#include <unordered_set>

namespace ks::url {
class url_t;
}
namespace ks::lirvex {
class lirvex_t;
}

namespace ks::legacy::zxs {

class checker_t {
public:
    struct report_t {
        std::unordered_set<zx::UrlCategory> categories;
        boost::optional<std::string> legal_url;
    };
    using callback_t = std::function<void(std::exception_ptr, report_t)>;

    virtual ~checker_t() = default;
    // Calls back once, possibly from within the call.
    virtual void check(const ks::url::url_t& url, callback_t callback) = 0;
};

// The checker over the daemon's URL-category client.
class lirvex_checker_t final : public checker_t {
public:
    explicit lirvex_checker_t(ks::lirvex::lirvex_t& client) : client_(client) {}
    void check(const ks::url::url_t& url, callback_t callback) override;

private:
    ks::lirvex::lirvex_t& client_;
};

}  // namespace ks::legacy::zxs
