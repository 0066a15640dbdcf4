// What a configuration needs from the machine before any service applies it:
// hook files, directories of socket files and of the directories the daemon
// creates, TLS and CA files, the resolver file, the templates, the account to
// run as. Everything missing is named in
// one error, so that a first start does not fail once per missing path.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zx {
class KestradConfig;
}

namespace ks::service {

// "PATH (what needs it)" for every missing item, in configuration order.
std::vector<std::string> missing_prerequisites(const zx::KestradConfig& config);

// A combination of settings that cannot work whatever the machine holds, as one line.
std::optional<std::string> configuration_fault(const zx::KestradConfig& config);

// Throws cf_exception_t (EC_BAD_CONFIG) for a configuration fault, else naming every missing item.
void check_prerequisites(const zx::KestradConfig& config);

}  // namespace ks::service
