// The changes an accepted message carries out of a hook: a new body and the
// header fields to add, change and insert, with what the modifier did to the
// message. The SMTP and milter drivers read them from the result table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ks::lua::kestrad::modifier {

struct added_field_t {
    std::string name;
    std::string value;
};

struct changed_field_t {
    std::int32_t index = 0;
    std::string name;
    std::string value;
};

struct inserted_field_t {
    std::int32_t index = 0;
    std::string name;
    std::string value;
};

struct modifications_t {
    std::optional<std::string> new_body;
    std::vector<added_field_t> added_fields;
    std::vector<changed_field_t> changed_fields;
    std::vector<inserted_field_t> inserted_fields;
    // A zx::MailIncident action number (1 REPACKED, 4 CURED).
    std::optional<std::int32_t> applied_action;

    bool empty() const noexcept {
        return !new_body && added_fields.empty() && changed_fields.empty() && inserted_fields.empty();
    }
};

}  // namespace ks::lua::kestrad::modifier
