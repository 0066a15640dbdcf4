// What a configuration needs from the machine before any service applies it:
// hook files, directories of socket files and of the directories the daemon
// creates, TLS and CA files, the resolver file, the templates, the account to
// run as. Everything missing is named in
// one error, so that a first start does not fail once per missing path.
#pragma once

#include <string>
#include <vector>

namespace zx {
class KestradConfig;
}

namespace ks::service {

// "PATH (what needs it)" for every missing item, in configuration order.
std::vector<std::string> missing_prerequisites(const zx::KestradConfig& config);

// Throws cf_exception_t (EC_BAD_CONFIG) naming every missing item.
void check_prerequisites(const zx::KestradConfig& config);

}  // namespace ks::service
