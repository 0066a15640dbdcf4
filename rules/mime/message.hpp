// The rule engine's view of a message: the whole message, its parts and
// their header fields. Conditions, the scan report, the header actions and
// the repacker see the message through these interfaces only.
#pragma once

#include <boost/core/noncopyable.hpp>
#include <boost/optional.hpp>

#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "rules/utils/polymorphic_iterator.hpp"

namespace ks::legacy::mime {

class field_t {
public:
    // One piece of a field's value; lent to a callback only.
    class text_part_t {
    public:
        virtual std::string index() const = 0;
        virtual std::string text() const = 0;
        // Changes the field's value in the message.
        virtual void text(const std::string& text) const = 0;

    protected:
        ~text_part_t() = default;
    };

    virtual ~field_t() = default;
    // Position in its own header, from "1".
    virtual std::string index() const = 0;
    virtual std::string name() const = 0;
    // ASCII letters lowered; bytes that are no UTF-8 replaced by U+FFFD.
    virtual std::string lower_name() const = 0;
    // The value in its transport form, unfolded.
    virtual std::string ascii_value() const = 0;
    // The value as valid UTF-8: encoded words and charsets undone, bytes that
    // are no UTF-8 replaced by U+FFFD.
    virtual std::string utf8_value() const = 0;
    virtual void ascii_value(const std::string& value) = 0;
    virtual void utf8_value(const std::string& value) = 0;
    virtual void for_each_text_part(const std::function<void(const text_part_t&)>& visitor) const = 0;
};

class entity_t : boost::noncopyable {
public:
    virtual ~entity_t() = default;
    virtual std::string index() const = 0;
    // File name, else Content-ID, else the index.
    virtual std::string name() const = 0;
    virtual std::string file_name() const = 0;
    // Lower case; "unknown" without Content-Type.
    virtual std::string media_type() const = 0;
    virtual std::string media_subtype() const = 0;
    virtual bool has_content_type() const = 0;
    // Containers keep their content in their parts: their body text is empty.
    virtual bool body_empty() const = 0;
    virtual bool is_leaf() const = 0;
    virtual bool is_text() const = 0;
    virtual bool is_only_child() const = 0;
    virtual bool is_root() const = 0;
    // Content-Disposition attachment or inline.
    virtual bool has_disposition() const = 0;
    virtual boost::optional<std::string> field(const std::string& name) const = 0;
    // Stops at and returns true on the first visitor call that returns true.
    virtual bool for_each_field(const std::function<bool(const field_t&)>& visitor) const = 0;
    virtual bool
    for_each_content_type_param(const std::function<bool(const std::string&, const std::string&)>& visitor) const = 0;
    // The body with its transfer encoding undone; bytes in the part's charset.
    virtual std::string decoded_body() const = 0;
    virtual void set_text(const std::string& text) = 0;
    // Removes the part, and parents left without parts, up to the message.
    virtual void remove() = 0;
    virtual void set_content(const std::string& data) = 0;
    virtual void to_string(std::string& out) const = 0;

    // The Content-Type charset as written; "us-ascii" when there is none.
    std::string charset() const;
};

}  // namespace ks::legacy::mime

namespace ks::legacy::mime {

using field_iterator_t = utils::polymorphic_iterator_t<std::unique_ptr<field_t>>;
using field_range_t = std::pair<field_iterator_t, field_iterator_t>;

struct image_t {
    std::string content_id;
    std::string subtype;
    std::string file_name;
    std::string data;  // already Base64
};

using entity_ptr = std::shared_ptr<entity_t>;

class message_t : boost::noncopyable {
public:
    virtual ~message_t() = default;
    virtual std::string message_id() const = 0;
    virtual bool equals(const message_t& other) const = 0;
    virtual entity_ptr root() = 0;
    // Depth first, the message itself first as "1". A part deeper than the
    // limit throws system_error (EC_SCAN_LIMIT_REACHED, "mime").
    virtual void for_each_entity(unsigned limit, const std::function<void(const entity_ptr&)>& visitor) = 0;
    virtual void for_each_field(const std::function<void(field_t&)>& visitor) = 0;
    virtual void add_field(const std::string& name, const std::string& value) = 0;
    // The top-level header; each dereference makes a new field view, which
    // must not outlive the range.
    virtual field_range_t fields() = 0;
    // Only parts with body text; stops at the first true.
    virtual bool find_entity(unsigned limit, const std::function<bool(const entity_ptr&)>& visitor) = 0;
    virtual void add_attachment(const std::string& type, const std::string& subtype, const std::string& file_name,
                                const std::string& data) = 0;
    virtual void add_summary(const std::string& text, const std::string& html, const std::vector<image_t>& images) = 0;
    virtual void replace_with_summary(const std::string& text, const std::string& html,
                                      const std::vector<image_t>& images) = 0;
    // Parts that no operation changed are written as the bytes they came in.
    virtual void to_string(std::string& out) const = 0;
};

// Parses a copy of the bytes.
std::shared_ptr<message_t> make_message(const char* data, std::size_t size);
// Takes the bytes over without copying them.
std::shared_ptr<message_t> make_message(std::string&& bytes);

// Parts nested deeper than this are kept as opaque leaves.
constexpr unsigned max_parse_depth = 64;

}  // namespace ks::legacy::mime
