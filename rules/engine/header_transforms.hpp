// Header actions are queued when their rule applies and made on the parsed
// message when the request's changes are written out, after any repacking.
#pragma once

#include "rules.pb.h"

#include <boost/variant.hpp>

#include <vector>

namespace ks::legacy::mime {
class message_t;
}

namespace ks::legacy::rules {

using header_transform_t = boost::variant<zx::RuleActionAddHeader, zx::RuleActionChangeHeader>;
using header_transforms_t = std::vector<header_transform_t>;

void queue_add_header(header_transforms_t& transforms, const zx::RuleActionAddHeader& action);
void queue_change_header(header_transforms_t& transforms, const zx::RuleActionChangeHeader& action);
// In queue order. A change rewrites the first top-level field of its name
// only and adds none.
void apply_header_transforms(const header_transforms_t& transforms, mime::message_t& message);

}  // namespace ks::legacy::rules
