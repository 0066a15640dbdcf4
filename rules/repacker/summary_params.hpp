// What a repack notice is rendered from: why and how the message was
// repacked, and the per-language texts. Filled by the rule engine and by the
// script repacker, read by expand_summary.
#pragma once

#include <boost/optional.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace ks::legacy::repacker {

struct language_dependent_params_t {
    std::string language;  // as configured; also the template subdirectory
    std::string contacts;  // translated; may be empty
    // Present when a repack action (or a script's repack message) ordered the
    // repacking: its text translated, or empty when it had none.
    boost::optional<std::string> custom_repack_string;
};

struct repacked_part_t {
    std::string name;
    bool replaced = false;  // stayed in the message with replacement content
};

struct summary_params_t {
    enum reason_t : std::uint32_t { THREAT = 0, URL = 1, SPAM = 2, CUSTOM = 3 };

    // Shown to the recipient so that the administrator can derive the
    // archive password from it; empty when there is none.
    std::string quarantine_id;
    reason_t reason = CUSTOM;
    std::vector<repacked_part_t> parts;  // empty: the whole message was moved
    bool password_protected = false;
    std::vector<language_dependent_params_t> languages;
};

}  // namespace ks::legacy::repacker
