/*
 * Keeps header changes as a list of variants and later plays them onto a parsed message through a
 * visitor. Queuing copies the action, so the list does not depend on the rule set it came from.
 */
#include "rules/engine/header_transforms.hpp"

#include "rules/mime/message.hpp"

#include <locale>

namespace ks::legacy::rules {
namespace {

class header_transform_visitor_t : public boost::static_visitor<void> {
public:
    explicit header_transform_visitor_t(mime::message_t& message) : message_(message) {}

    void operator()(const zx::RuleActionAddHeader& add) const { message_.add_field(add.name(), add.value()); }

    void operator()(const zx::RuleActionChangeHeader& change) const
    {
        // The name is lowered because it is compared with the field's lower-case name, which makes
        // the match ignore case.
        std::string key = change.name();
        const std::locale locale;
        for (auto& c : key)
            c = std::tolower(c, locale);
        // The field walk has no way to stop early, so this flag makes the later fields of the same
        // name pass through untouched.
        bool done = false;
        message_.for_each_field([&](mime::field_t& field) {
            if (done || field.lower_name() != key)
                return;
            const std::string current = field.utf8_value();
            std::string value;
            // The new value is joined from its components in order. With the literal "[X] "
            // followed by the original value, "Hello" becomes "[X] Hello". A component of neither
            // kind adds nothing, and an empty list empties the field.
            for (const auto& component : change.value_components()) {
                if (component.has_literal())
                    value += component.literal();
                else if (component.has_original_value())
                    value += current;
            }
            field.utf8_value(value);
            done = true;
        });
    }

private:
    mime::message_t& message_;
};

}  // namespace

void queue_add_header(header_transforms_t& transforms, const zx::RuleActionAddHeader& action)
{
    transforms.emplace_back(action);
}

void queue_change_header(header_transforms_t& transforms, const zx::RuleActionChangeHeader& action)
{
    transforms.emplace_back(action);
}

void apply_header_transforms(const header_transforms_t& transforms, mime::message_t& message)
{
    // One visitor serves the whole queue, so each transform works on the message as the earlier
    // ones left it.
    const header_transform_visitor_t visitor(message);
    for (const auto& transform : transforms)
        boost::apply_visitor(visitor, transform);
}

}  // namespace ks::legacy::rules
