// Rendering of repack notices and inline image templates through the
// process-wide template cache.
#pragma once

#include "rules/repacker/summary_params.hpp"

#include <string>

namespace ks::legacy::repacker {

// The language of a notice that no configured language could carry.
inline constexpr char default_report_language[] = "en";

// Renders <language>/<name> ("plain.tpl" or "html.tpl", below the cache's
// root) for every language of `params`, in order, and appends the results to
// `out` one after the other. With a quarantine id that none of them shows
// (no language configured, or templates without its section), the default
// language's notice follows: the id is the recipient's one way to the
// archive's password. A template that is missing or does not parse
// throws cf_exception_t (EC_BAD_CONFIG, "cannot load template file
// <language>/<name>") and leaves `out` unchanged.
void expand_summary(const std::string& name, const summary_params_t& params, std::string* out);

// Renders the image template at `path` (an entry of templates::images())
// with an empty dictionary and no whitespace stripping, appending to `out`.
// Failures throw cf_exception_t (EC_BAD_CONFIG, "cannot load template file
// <path>").
void expand_image(const std::string& path, std::string* out);

}  // namespace ks::legacy::repacker
