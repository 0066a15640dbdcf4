// The strings service: the translated message texts per language, filled by the template loader
// and read by the script runtime and the rule engine.
#pragma once

#include "daemon/service.hpp"

#include <map>
#include <string>

namespace ks::service {

class strings_t final : public ks::util::service_t {
public:
    // language -> message key -> translated text
    using tables_t = std::map<std::string, std::map<std::string, std::string>>;

    strings_t() = default;

    tables_t& strings() { return tables_; }
    const tables_t& strings() const { return tables_; }

private:
    tables_t tables_;
};

}  // namespace ks::service
