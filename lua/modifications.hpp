// The changes a hook's result carries for an accepted message: header fields
// for the MTA to append, change and insert, and a new body when parts were
// changed or repacked. Made by ctx.modifier.modifications() and read back from
// the result table by the SMTP and milter drivers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ks::lua::kestrad::modifier {

struct added_field_t {
    std::string name;
    std::string value;
    bool operator==(const added_field_t&) const = default;
};

// The first field of that name gets the value; an empty value removes it.
struct changed_field_t {
    std::uint32_t index = 1;
    std::string name;
    std::string value;
    bool operator==(const changed_field_t&) const = default;
};

// Put at the top of the header.
struct inserted_field_t {
    std::uint32_t index = 1;
    std::string name;
    std::string value;
    bool operator==(const inserted_field_t&) const = default;
};

struct modifications_t {
    // Everything after the header block, present only when the body changed.
    std::optional<std::string> new_body;
    std::vector<added_field_t> added_fields;
    std::vector<changed_field_t> changed_fields;
    std::vector<inserted_field_t> inserted_fields;
    // A zx::MailIncident action: 1 REPACKED or 4 CURED.
    std::optional<std::int32_t> applied_action;

    // No new body and no header change: an applied action alone changes nothing.
    bool empty() const noexcept
    {
        return !new_body && added_fields.empty() && changed_fields.empty() && inserted_fields.empty();
    }
    bool operator==(const modifications_t&) const = default;
};

}  // namespace ks::lua::kestrad::modifier
