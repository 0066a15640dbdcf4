// The repacker of the native check road: moves matched parts, or the whole
// message, into the store's archive, puts a notice in every configured
// language at the head of the message and attaches the archive.
#pragma once

#include "rules/repacker/store.hpp"
#include "rules/templates/summary_params.hpp"

#include <memory>
#include <vector>

namespace ks::legacy::mime {
class message_t;
}
namespace ks::legacy::rules {
class match_set_t;
}

namespace ks::legacy::repacker {

// Right-hand side of the Content-IDs of the notice's inline images.
constexpr const char* image_content_id_domain = "notice.kestrad.invalid";

class filter_t {
public:
    // Everything that can fail (templates, archive) is done before the
    // message is touched, so a failure leaves the message as it was.
    void pass(mime::message_t& message, const std::shared_ptr<store_t>& store,
              std::vector<language_dependent_params_t> languages, const rules::match_set_t& headers,
              const rules::match_set_t& parts);
};

}  // namespace ks::legacy::repacker
