// The rule engine's MIME model. The message keeps the bytes it was given and
// a tree of spans over them; every node records whether an operation changed
// its header or its body, and serialising writes the untouched nodes as the
// bytes they came in, so the message written back differs from the input
// only where an action changed it. mimetic supplies the quoted-printable
// codec; header text and Base64 are ours (see header_text.hpp).
#include "rules/mime/message.hpp"

#include "rules/mime/header_text.hpp"
#include "rules/mime/limits.hpp"

#include "foundation/base64.hpp"
#include "foundation/header_section.hpp"
#include "foundation/zx/error.hpp"

#include "error.pb.h"

#include <boost/system/system_error.hpp>

#include <openssl/rand.h>

#include <algorithm>
#include <list>
#include <optional>
#include <string_view>
#include <utility>

namespace ks::legacy::mime {
namespace {

bool is_wsp(char c)
{
    return c == ' ' || c == '\t';
}

std::string lower(std::string_view s)
{
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (is_wsp(s.front()) || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (is_wsp(s.back()) || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

struct field_rec_t {
    std::string_view raw;  // the field's lines as parsed, line ends included
    std::string name;
    std::string value;                // transport form, folds included for parsed fields
    bool junk = false;                // a header line that is no field: kept, never shown
    bool changed = false;             // written as name ": " value instead of raw
    std::optional<std::string> utf8;  // what utf8_value(set) stored
    unsigned generation = 0;          // counts the changes of the value
};

struct node_t;
struct child_t {
    std::string lead;  // from the end of the previous segment through the delimiter line
    std::unique_ptr<node_t> node;
};

struct node_t {
    enum kind_t { leaf, multipart, rfc822 };

    node_t* parent = nullptr;
    std::vector<field_rec_t> fields;
    std::string_view raw;  // the whole entity as parsed; empty when built
    std::string separator;
    std::string_view raw_body;
    std::optional<std::string> new_body;
    kind_t kind = leaf;
    std::string boundary;
    std::string preamble;
    std::list<child_t> children;
    std::string tail;  // close delimiter and epilogue; empty when never closed
    // A container that came in base64 or quoted-printable: its parts were
    // parsed from these decoded bytes, and a changed body is encoded again.
    std::shared_ptr<const std::string> decoded;
    // A container labelled quoted-printable whose decoded bytes read
    // otherwise than its raw ones: the parts of the decoded reading, over
    // these bytes. Checks see both readings; the first change inside one
    // makes it the one written back, and a change in the other then fails.
    std::list<child_t> second;
    std::shared_ptr<const std::string> second_bytes;
    std::string second_preamble;
    std::string second_tail;
    bool write_second = false;
    bool reading_fixed = false;
    // A container whose parts could not be read (deeper than the parser
    // goes, past a decoding or reading limit): a walk that meets it fails.
    bool unreadable = false;
    // A container in which no reading found a part: read as one text leaf
    // of its content, so that every check sees what it holds.
    bool opaque = false;
    // The same bytes read with another of the part's differing
    // Content-Type, Content-Transfer-Encoding or boundary values first,
    // since readers differ in which of them they take. Checked, never
    // written: a change inside one fails.
    std::list<child_t> shadows;
    bool shadow = false;
    // Which of the Content-Type's boundary parameters this reading takes.
    std::size_t boundary_pick = 0;
    // A shadow reading of a text part labelled base64 over what is none:
    // the body as it stands, as readers show it when decoding fails.
    bool as_it_stands = false;
    bool header_dirty = false;
    bool body_dirty = false;
    bool built = false;  // made by an operation, not parsed: it has no raw bytes

    const field_rec_t* find(std::string_view name) const
    {
        for (const auto& f : fields)
            if (!f.junk && iequals(f.name, name))
                return &f;
        return nullptr;
    }
    std::size_t field_count() const
    {
        return static_cast<std::size_t>(std::count_if(fields.begin(), fields.end(), [](auto& f) { return !f.junk; }));
    }
};

std::size_t count_parts(const std::list<child_t>& parts)
{
    std::size_t n = 0;
    for (const auto& c : parts)
        n += 1 + count_parts(c.node->children) + count_parts(c.node->second);
    return n;
}

bool holds(const std::list<child_t>& parts, const node_t* node)
{
    return std::any_of(parts.begin(), parts.end(), [&](const child_t& c) { return c.node.get() == node; });
}

// A change to a node inside a reading that is never written back would be
// lost: it fails instead.
void refuse_shadow_change(const node_t* node)
{
    for (; node != nullptr; node = node->parent)
        if (node->shadow)
            throw boost::system::system_error(cf_make_error_code(zx::EC_SCAN_LIMIT_REACHED),
                                              "mime: a change to a part read with its other Content-Type, "
                                              "Content-Transfer-Encoding or boundary");
}

// Before a change to node: each container above it with two readings writes
// back the one that holds the change; a change in both cannot be written.
void settle_readings(node_t* node)
{
    refuse_shadow_change(node);
    for (node_t *child = node, *p = node->parent; p != nullptr; child = p, p = p->parent) {
        if (p->second.empty())
            continue;
        const bool in_second = holds(p->second, child);
        if (p->reading_fixed && in_second != p->write_second)
            throw boost::system::system_error(cf_make_error_code(zx::EC_SCAN_LIMIT_REACHED),
                                              "mime: both readings of a quoted-printable container changed");
        p->write_second = in_second;
        p->reading_fixed = true;
    }
}

std::list<child_t>& written_parts(node_t& node)
{
    return node.write_second ? node.second : node.children;
}
const std::list<child_t>& written_parts(const node_t& node)
{
    return node.write_second ? node.second : node.children;
}

void touch_ancestors(node_t* node)
{
    for (node_t* p = node->parent; p != nullptr; p = p->parent)
        p->body_dirty = true;
}
void touch_header(node_t* node)
{
    node->header_dirty = true;
    touch_ancestors(node);
}
void touch_body(node_t* node)
{
    node->body_dirty = true;
    touch_ancestors(node);
}

std::string field_utf8(const field_rec_t& f)
{
    if (f.utf8)
        return *f.utf8;
    return std::string(trim(decode_header_text(unfold(f.value))));
}

std::string field_ascii(const field_rec_t& f)
{
    return std::string(trim(unfold(f.value)));
}

structured_value_t structured(const node_t& node, std::string_view name)
{
    const auto* f = node.find(name);
    return f == nullptr ? structured_value_t{} : parse_structured(f->value);
}

std::pair<std::string, std::string> media_of(const node_t& node)
{
    const auto v = structured(node, "content-type");
    const auto slash = v.token.find('/');
    if (slash == std::string::npos)
        return {lower(trim(v.token)), ""};
    return {lower(trim(std::string_view(v.token).substr(0, slash))),
            lower(trim(std::string_view(v.token).substr(slash + 1)))};
}

// Every boundary parameter's value, the one that counts first.
std::vector<std::string> boundaries_of(const node_t& node)
{
    std::vector<std::string> out;
    const auto v = structured(node, "content-type");
    for (const auto* list : {&v.params, &v.repeated})
        for (const auto& [name, value] : *list)
            if (name == "boundary")
                out.push_back(value);
    return out;
}

std::string boundary_of(const node_t& node)
{
    const auto all = boundaries_of(node);
    return node.boundary_pick < all.size() ? all[node.boundary_pick] : std::string();
}

// The mechanism token, without the comments and white space that may follow
// it (RFC 2045 6.1 allows comments around the token: "base64 (comment)").
std::string mechanism_of(const field_rec_t& f)
{
    const std::string value = unfold(f.value);
    std::string_view token = trim(value);
    token = token.substr(0, std::min(token.find_first_of(" \t("), token.size()));
    return lower(token);
}

std::string transfer_encoding(const node_t& node)
{
    if (node.as_it_stands)
        return {};
    const auto* f = node.find("content-transfer-encoding");
    return f == nullptr ? std::string() : mechanism_of(*f);
}

std::string decode_transfer(std::string_view body, const std::string& mechanism)
{
    if (mechanism == "base64")
        return ks::util::base64_decode(body);
    if (mechanism == "quoted-printable")
        return qp_decode(body);
    // The names Python's email and GMime decode as uuencode.
    if (mechanism == "x-uuencode" || mechanism == "uuencode" || mechanism == "x-uue" || mechanism == "uue")
        return uu_decode(body);
    return std::string(body);
}

bool is_uuencode(const std::string& mechanism)
{
    return mechanism == "x-uuencode" || mechanism == "uuencode" || mechanism == "x-uue" || mechanism == "uue";
}

// RFC 2045 5.1: printable ASCII but space and the tspecials.
bool is_token(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return c > 0x20 && c < 0x7F && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
    });
}

// Without Content-Type the default is text/plain (RFC 2045 5.2). A
// Content-Type that is no type/subtype of tokens (a NUL or a space in it)
// reads as text/plain, as it does to Python's email: its words and URLs
// are searched. So does a container read as one leaf.
bool reads_as_text(const node_t& node)
{
    if (node.opaque)
        return true;
    const auto* f = node.find("content-type");
    if (f == nullptr)
        return true;
    const std::string& token = parse_structured(f->value).token;
    const auto [type, subtype] = media_of(node);
    return std::count(token.begin(), token.end(), '/') != 1 || type == "text" || !is_token(type) ||
           !is_token(subtype);
}

// What a container read as one leaf holds: its body decoded as a leaf's
// would be, except a base64 label over what is no base64, read as it stands.
std::string opaque_text(const node_t& node)
{
    if (node.decoded != nullptr)
        return *node.decoded;
    const std::string mechanism = transfer_encoding(node);
    if (mechanism == "base64" && !ks::util::is_base64_text(node.raw_body))
        return std::string(node.raw_body);
    return decode_transfer(node.raw_body, mechanism);
}

// The positions of the fields named name whose values differ from every
// earlier one; key gives the value compared.
template <typename Key>
std::vector<std::size_t> differing(const node_t& node, std::string_view name, const Key& key)
{
    std::vector<std::size_t> out;
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < node.fields.size(); ++i) {
        const auto& f = node.fields[i];
        if (f.junk || !iequals(f.name, name))
            continue;
        std::string k = key(f);
        if (std::find(seen.begin(), seen.end(), k) == seen.end()) {
            seen.push_back(std::move(k));
            out.push_back(i);
        }
    }
    return out;
}

// --- parsing -----------------------------------------------------------------

class parser_t {
public:
    explicit parser_t(std::string_view eol) : eol_(eol) {}

    // A variant moves one field to the front of the fields of its name, or
    // picks another boundary parameter; it makes no variants of its own.
    struct variant_t {
        std::size_t field = 0;
        std::size_t boundary = 0;
        bool as_it_stands = false;
    };

    std::unique_ptr<node_t> parse(std::string_view text, unsigned depth, unsigned encoded_depth, node_t* parent,
                                  const variant_t* variant = nullptr)
    {
        auto node = std::make_unique<node_t>();
        node->parent = parent;
        node->raw = text;
        std::size_t pos = 0;
        bool ended = false;
        // A message whose first line is no header field has no header
        // section: all of it is body, as the other roads read it. Fields an
        // edit adds go in front of it, not among its lines.
        if (depth == 0 && !text.empty() && ks::util::find_header_section(text).body == 0)
            ended = true;
        while (!ended && pos < text.size()) {
            const auto nl = text.find('\n', pos);
            const std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
            const std::string_view line = text.substr(pos, next - pos);
            if (line == "\n" || line == "\r\n") {
                node->separator = std::string(line);
                pos = next;
                ended = true;
                break;
            }
            // A line that is neither a field nor a fold ends the header: the
            // sender left out the empty line, and readers show it as the
            // first body line (a line with an empty name they drop). A lone
            // CR that ends the text stays with the header, which drops it.
            if (!node->fields.empty() && !is_wsp(line.front()) && line.front() != ':' && line != "\r" &&
                !ks::util::starts_header_field(line)) {
                ended = true;
                break;
            }
            if (is_wsp(line.front()) && !node->fields.empty() && !node->fields.back().junk) {
                auto& f = node->fields.back();
                f.raw =
                    std::string_view(f.raw.data(), static_cast<std::size_t>(line.data() + line.size() - f.raw.data()));
                f.value.append(line);
            } else {
                if (++fields_ > max_header_fields)
                    throw boost::system::system_error(cf_make_error_code(zx::EC_SCAN_LIMIT_REACHED),
                                                      "mime: more than " + std::to_string(max_header_fields) +
                                                          " header fields");
                field_rec_t f;
                f.raw = line;
                const auto colon = line.find(':');
                std::string_view name = colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
                while (!name.empty() && is_wsp(name.back()))
                    name.remove_suffix(1);
                if (name.empty() || name.find_first_of(" \t\r\n") != std::string_view::npos) {
                    f.junk = true;
                } else {
                    f.name = std::string(name);
                    f.value = std::string(line.substr(colon + 1));
                }
                node->fields.push_back(std::move(f));
            }
            pos = next;
        }
        for (auto& f : node->fields) {
            // The value without the field's final line end.
            if (!f.value.empty() && f.value.back() == '\n')
                f.value.pop_back();
            if (!f.value.empty() && f.value.back() == '\r')
                f.value.pop_back();
        }
        node->raw_body = ended ? text.substr(pos) : std::string_view();
        if (variant != nullptr && variant->as_it_stands) {
            node->shadow = node->as_it_stands = true;
        } else if (variant != nullptr) {
            node->shadow = true;
            node->boundary_pick = variant->boundary;
            auto& fields = node->fields;
            const auto first = std::find_if(fields.begin(), fields.end(), [&](const field_rec_t& f) {
                return !f.junk && iequals(f.name, fields[variant->field].name);
            });
            std::rotate(first, fields.begin() + static_cast<std::ptrdiff_t>(variant->field),
                        fields.begin() + static_cast<std::ptrdiff_t>(variant->field) + 1);
        }
        read_content(*node, depth, encoded_depth);
        if (variant == nullptr)
            read_variants(*node, text, depth, encoded_depth);
        return node;
    }

private:
    void read_content(node_t& node, unsigned depth, unsigned encoded_depth)
    {
        const auto [type, subtype] = media_of(node);
        const bool multipart = type == "multipart";
        // Python's email and GMime split a message/global (a message with
        // UTF-8 fields) and a message/news as they split a message/rfc822.
        const bool rfc822 = type == "message" && (subtype == "rfc822" || subtype == "global" || subtype == "news");
        if (!multipart && !rfc822)
            return;
        if (depth + 1 >= max_parse_depth) {
            // Parts this deep stay inside their container unseen.
            node.unreadable = true;
            return;
        }
        read_container(node, multipart, depth, encoded_depth);
    }

    // Fields that differ in what they make of the part (two Content-Types,
    // two transfer encodings, two boundaries): a shadow reading for each
    // value after the first, so the checks see the part as any reader might.
    void read_variants(node_t& node, std::string_view text, unsigned depth, unsigned encoded_depth)
    {
        std::vector<variant_t> variants;
        for (const auto i : differing(node, "content-type", [](const field_rec_t& f) {
                 return lower(trim(unfold(f.value)));
             }))
            variants.push_back({i, 0});
        for (const auto i : differing(node, "content-transfer-encoding", mechanism_of))
            variants.push_back({i, 0});
        if (const auto* ct = node.find("content-type"); ct != nullptr) {
            const auto boundaries = boundaries_of(node);
            for (std::size_t b = 1; b < boundaries.size(); ++b)
                if (std::find(boundaries.begin(), boundaries.begin() + static_cast<std::ptrdiff_t>(b),
                              boundaries[b]) == boundaries.begin() + static_cast<std::ptrdiff_t>(b))
                    variants.push_back({static_cast<std::size_t>(ct - node.fields.data()), b});
        }
        // The first field of each name, with the first boundary, is the
        // reading already made.
        std::erase_if(variants, [&](const variant_t& v) {
            return v.boundary == 0 && node.find(node.fields[v.field].name) == &node.fields[v.field];
        });
        if (node.kind == node_t::leaf && !node.opaque && reads_as_text(node) && transfer_encoding(node) == "base64" &&
            !ks::util::is_base64_text(node.raw_body))
            variants.push_back({0, 0, true});
        for (const auto& v : variants) {
            if (++shadows_ > max_shadow_readings) {
                node.unreadable = true;
                return;
            }
            node.shadows.push_back({"", parse(text, depth, encoded_depth, &node, &v)});
        }
    }

    // RFC 2046 allows no encoding of a container, yet some readers decode a
    // labelled one and others ignore the label, so the checks must see what
    // either would show. A base64 label holds only when the body is base64
    // through and through; a quoted-printable body is read both ways, since
    // plain text nearly always is valid quoted-printable.
    void read_container(node_t& node, bool multipart, unsigned depth, unsigned encoded_depth)
    {
        const std::string mechanism = transfer_encoding(node);
        std::string_view content = node.raw_body;
        std::shared_ptr<const std::string> decoded;
        if (mechanism == "base64" && ks::util::is_base64_text(node.raw_body)) {
            decoded = decode(node, mechanism, encoded_depth);
            if (decoded == nullptr)
                return;
            content = *decoded;
        } else if (is_uuencode(mechanism)) {
            // Decoded as a leaf is; without a "begin" line it reads as it stands.
            decoded = decode(node, mechanism, encoded_depth);
            if (decoded == nullptr)
                return;
            if (*decoded == node.raw_body)
                decoded.reset();
            else
                content = *decoded;
        } else if (mechanism == "quoted-printable" && node.raw_body.find('=') != std::string_view::npos) {
            decoded = decode(node, mechanism, encoded_depth);
            if (decoded == nullptr)
                return;
        }
        if (mechanism == "quoted-printable" && decoded != nullptr && *decoded == node.raw_body)
            decoded.reset();
        const unsigned inner = decoded != nullptr ? encoded_depth + 1 : encoded_depth;
        if (mechanism == "quoted-printable" && decoded != nullptr) {
            // The reading that finds more parts comes first (its parts keep
            // the numbers they would have unencoded), the raw one on a tie.
            reading_t raw, other;
            read_parts(node, multipart, node.raw_body, depth, encoded_depth, raw);
            read_parts(node, multipart, *decoded, depth, inner, other);
            if (count_parts(other.parts) > count_parts(raw.parts)) {
                std::swap(raw, other);
                node.decoded = decoded;
            } else if (!other.parts.empty()) {
                node.second_bytes = decoded;
            }
            node.children = std::move(raw.parts);
            node.preamble = std::move(raw.preamble);
            node.tail = std::move(raw.tail);
            if (node.second_bytes != nullptr) {
                node.second = std::move(other.parts);
                node.second_preamble = std::move(other.preamble);
                node.second_tail = std::move(other.tail);
            }
        } else {
            reading_t reading;
            read_parts(node, multipart, content, depth, inner, reading);
            node.children = std::move(reading.parts);
            node.preamble = std::move(reading.preamble);
            node.tail = std::move(reading.tail);
            node.decoded = std::move(decoded);
        }
        if (!node.children.empty() || !node.second.empty() || holds_nothing(node)) {
            if (node.kind == node_t::leaf)
                node.decoded.reset();
        } else if (mechanism == "base64" && node.decoded == nullptr) {
            // Labelled base64 yet no base64, and no part in it as it stands:
            // what it holds is hidden either way.
            node.unreadable = true;
        } else {
            // No reading found a part (no boundary, no delimiter line, only
            // a close delimiter, an empty forwarded message): the container
            // is one text leaf of its content.
            node.kind = node_t::leaf;
            node.opaque = true;
            node.preamble.clear();
            node.tail.clear();
        }
    }

    // A container without parts whose content is blank but for a close
    // delimiter: an empty container, nothing to read.
    static bool holds_nothing(const node_t& node)
    {
        if (!trim(node.preamble).empty())
            return false;
        const std::string_view tail = trim(node.tail);
        const auto nl = tail.find('\n');
        return nl == std::string_view::npos || trim(tail.substr(nl + 1)).empty();
    }

    // The container's body decoded, counted against the message's limits;
    // null, and the node unreadable, past them.
    std::shared_ptr<const std::string> decode(node_t& node, const std::string& mechanism, unsigned encoded_depth)
    {
        if (encoded_depth >= max_encoded_nesting || node.raw_body.size() > max_decoded_container_bytes - decoded_) {
            node.unreadable = true;
            return nullptr;
        }
        auto bytes = std::make_shared<const std::string>(decode_transfer(node.raw_body, mechanism));
        decoded_ += node.raw_body.size();
        return bytes;
    }

    struct reading_t {
        std::list<child_t> parts;
        std::string preamble;
        std::string tail;
    };

    void read_parts(node_t& node, bool multipart, std::string_view content, unsigned depth, unsigned encoded_depth,
                    reading_t& reading)
    {
        if (multipart) {
            node.boundary = boundary_of(node);
            // Without a boundary there is no part: all of it is preamble.
            if (!node.boundary.empty())
                split(node, content, depth, encoded_depth, reading);
            else
                reading.preamble = std::string(content);
        } else if (!content.empty()) {
            node.kind = node_t::rfc822;
            reading.parts.push_back({"", parse(content, depth + 1, encoded_depth, &node)});
        }
    }

    struct delimiter_t {
        std::size_t segment_end;  // where the segment before it ends
        std::size_t line_end;
        bool close;
    };

    void split(node_t& node, std::string_view body, unsigned depth, unsigned encoded_depth, reading_t& reading)
    {
        const std::string dash = "--" + node.boundary;
        std::vector<delimiter_t> delimiters;
        // Lines end in LF, CRLF or a bare CR: readers that take a bare CR
        // for a line end (Python's email among them) find delimiters there.
        for (std::size_t pos = 0; pos < body.size();) {
            const auto eol = body.find_first_of("\r\n", pos);
            std::size_t next = body.size();
            if (eol != std::string_view::npos)
                next = body[eol] == '\r' && eol + 1 < body.size() && body[eol + 1] == '\n' ? eol + 2 : eol + 1;
            if (body.compare(pos, dash.size(), dash) == 0) {
                std::string_view rest = body.substr(pos + dash.size(), next - pos - dash.size());
                const bool close = rest.substr(0, 2) == "--";
                if (close)
                    rest.remove_prefix(2);
                if (trim(rest).empty()) {
                    std::size_t segment_end = pos;
                    if (pos >= 2 && body[pos - 2] == '\r' && body[pos - 1] == '\n')
                        segment_end = pos - 2;
                    else if (pos >= 1 && (body[pos - 1] == '\n' || body[pos - 1] == '\r'))
                        segment_end = pos - 1;
                    delimiters.push_back({segment_end, next, close});
                    if (close)
                        break;
                }
            }
            pos = next;
        }
        node.kind = node_t::multipart;
        if (delimiters.empty()) {
            reading.preamble = std::string(body);
            return;
        }
        reading.preamble = std::string(body.substr(0, delimiters[0].segment_end));
        std::size_t previous_end = delimiters[0].segment_end;
        for (std::size_t k = 0; k < delimiters.size(); ++k) {
            const auto& d = delimiters[k];
            if (d.close) {
                reading.tail = std::string(body.substr(previous_end));
                return;
            }
            const std::size_t content_end =
                k + 1 < delimiters.size() ? std::max(delimiters[k + 1].segment_end, d.line_end) : body.size();
            child_t child;
            child.lead = std::string(body.substr(previous_end, d.line_end - previous_end));
            child.node = parse(body.substr(d.line_end, content_end - d.line_end), depth + 1, encoded_depth, &node);
            reading.parts.push_back(std::move(child));
            previous_end = content_end;
        }
        // Never closed: the last part runs to the end of the body.
    }

    std::string_view eol_;
    std::size_t fields_ = 0;   // header lines of every part so far
    std::size_t decoded_ = 0;  // container bytes decoded so far
    std::size_t shadows_ = 0;  // shadow readings made so far
};

// --- serialising ---------------------------------------------------------------

bool starts_with_eol(std::string_view s)
{
    return !s.empty() && (s.front() == '\r' || s.front() == '\n');
}

void serialize(const node_t& node, std::string_view eol, std::string& out);

// The parts of a changed container, as its body.
void serialize_parts(const node_t& node, std::string_view eol, std::string& out)
{
    switch (node.kind) {
    case node_t::leaf:
        out.append(node.new_body ? std::string_view(*node.new_body) : node.raw_body);
        break;
    case node_t::rfc822:
        for (const auto& c : written_parts(node))
            serialize(*c.node, eol, out);
        break;
    case node_t::multipart: {
        const auto& parts = written_parts(node);
        const std::string& preamble = node.write_second ? node.second_preamble : node.preamble;
        const std::string& tail = node.write_second ? node.second_tail : node.tail;
        out.append(preamble);
        bool first = true;
        for (const auto& c : parts) {
            if ((!first || !preamble.empty()) && !starts_with_eol(c.lead))
                out.append(eol);
            out.append(c.lead);
            serialize(*c.node, eol, out);
            first = false;
        }
        if (parts.empty()) {
            out.append(tail);
        } else if (tail.empty()) {
            out.append(eol).append("--").append(node.boundary).append("--").append(eol);
        } else {
            if (!starts_with_eol(tail))
                out.append(eol);
            out.append(tail);
        }
        break;
    }
    }
}

void serialize(const node_t& node, std::string_view eol, std::string& out)
{
    if (!node.header_dirty && !node.body_dirty && !node.built) {
        out.append(node.raw);
        return;
    }
    // A changed container that came encoded goes out in base64, whatever
    // encoding it came in: there is no quoted-printable encoder here.
    const bool encode = (node.decoded != nullptr || node.write_second) && node.body_dirty;
    bool field_written = false;
    for (const auto& f : node.fields) {
        // A line that is no field, left first in the message's header when
        // the fields before it moved into a part: read first, it would make
        // the whole message a body. Readers drop it anyway.
        if (f.junk && !field_written && node.parent == nullptr)
            continue;
        field_written = field_written || !f.junk;
        if (encode && !f.junk && iequals(f.name, "content-transfer-encoding")) {
            out.append(f.name).append(": base64").append(eol);
        } else if (!f.changed && !f.raw.empty()) {
            // A bare CR before a field's line end (or at the end of a header
            // that ran to the end of the text, which gets a line end here)
            // is a line end to many readers: a line that is only CR would
            // end the header, and a field ending in one would be followed by
            // a blank line, either way putting the fields after it in the
            // body. Such a field is written without the CRs, and so are the
            // CRs before a line end inside a folded one.
            std::string_view raw = f.raw;
            const bool ended = raw.back() == '\n';
            if (ended)
                raw.remove_suffix(1);
            std::size_t crs = 0;
            for (; !raw.empty() && raw.back() == '\r'; ++crs)
                raw.remove_suffix(1);
            if (raw.find("\r\r\n") != std::string_view::npos) {
                // Each line end inside it, with the CRs before it, becomes eol.
                for (std::size_t i = 0; i < raw.size();) {
                    const std::size_t nl = raw.find('\n', i);
                    std::string_view line = raw.substr(i, nl == std::string_view::npos ? nl : nl - i);
                    if (nl != std::string_view::npos)
                        while (!line.empty() && line.back() == '\r')
                            line.remove_suffix(1);
                    out.append(line).append(eol);
                    i = nl == std::string_view::npos ? raw.size() : nl + 1;
                }
            } else if (ended && crs <= 1)
                out.append(f.raw);
            else if (!raw.empty())
                out.append(raw).append(eol);
        } else {
            out.append(f.name).append(": ").append(f.value).append(eol);
        }
    }
    out.append(node.separator.empty() ? std::string(eol) : node.separator);
    if (!node.body_dirty) {
        if (node.new_body)
            out.append(*node.new_body);
        else
            out.append(node.raw_body);
        return;
    }
    if (!encode) {
        serialize_parts(node, eol, out);
        return;
    }
    std::string body;
    serialize_parts(node, eol, body);
    out.append(base64_encode(body, eol)).append(eol);
}

std::string new_boundary()
{
    unsigned char bytes[12];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw std::runtime_error("Cannot draw a MIME boundary");
    static const char hex[] = "0123456789abcdef";
    std::string b = "=_ks_";
    for (unsigned char c : bytes) {
        b += hex[c >> 4];
        b += hex[c & 15];
    }
    return b;
}

field_rec_t built_field(std::string name, std::string value)
{
    field_rec_t f;
    f.name = std::move(name);
    f.value = std::move(value);
    f.changed = true;
    return f;
}

// A parameter value as a quoted string, or in RFC 2231 form when it is not
// printable ASCII.
std::string parameter(std::string_view name, std::string_view value)
{
    bool ascii = true;
    for (char c : value)
        if (static_cast<unsigned char>(c) >= 0x80 || static_cast<unsigned char>(c) < 0x20)
            ascii = false;
    std::string out(name);
    if (ascii) {
        out += "=\"";
        for (char c : value) {
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        return out + '"';
    }
    static const char hex[] = "0123456789ABCDEF";
    out += "*=UTF-8''";
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' || u == '-' ||
            u == '_') {
            out += c;
        } else {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 15];
        }
    }
    return out;
}

bool is_content_field(std::string_view name)
{
    static const char* const names[] = {"content-type", "content-transfer-encoding", "content-disposition",
                                        "content-description", "content-id"};
    for (const char* n : names)
        if (iequals(name, n))
            return true;
    return false;
}

bool nodes_equal(const node_t& a, const node_t& b)
{
    if (a.children.size() != b.children.size())
        return false;
    if (a.children.empty()) {
        const std::string_view x = a.new_body ? std::string_view(*a.new_body) : a.raw_body;
        const std::string_view y = b.new_body ? std::string_view(*b.new_body) : b.raw_body;
        return x == y;
    }
    for (auto i = a.children.begin(), j = b.children.begin(); i != a.children.end(); ++i, ++j) {
        const node_t& p = *i->node;
        const node_t& q = *j->node;
        std::vector<const field_rec_t*> pf, qf;
        for (const auto& f : p.fields)
            if (!f.junk)
                pf.push_back(&f);
        for (const auto& f : q.fields)
            if (!f.junk)
                qf.push_back(&f);
        if (pf.size() != qf.size())
            return false;
        for (std::size_t k = 0; k < pf.size(); ++k)
            if (!iequals(pf[k]->name, qf[k]->name) || field_utf8(*pf[k]) != field_utf8(*qf[k]))
                return false;
        if (!nodes_equal(p, q))
            return false;
    }
    return true;
}

// --- views ---------------------------------------------------------------------

class mimetic_message_t;

class mimetic_field_t final : public field_t {
public:
    mimetic_field_t(node_t* node, std::size_t position, std::size_t ordinal)
        : node_(node), position_(position), index_(std::to_string(ordinal))
    {}

    std::string index() const override { return index_; }
    std::string name() const override { return rec().name; }
    // A raw 8-bit name reads as U+FFFD, so that the header line text of
    // every field is valid UTF-8 and no pattern search fails on it.
    std::string lower_name() const override { return sanitize_utf8(lower(rec().name)); }
    std::string ascii_value() const override { return field_ascii(rec()); }
    std::string utf8_value() const override { return field_utf8(rec()); }
    void ascii_value(const std::string& value) override
    {
        // A value never carries a line break of its own into the header.
        refuse_shadow_change(node_);
        std::string v = value;
        for (auto& c : v)
            if (c == '\r' || c == '\n')
                c = ' ';
        auto& f = rec();
        f.value = std::move(v);
        f.utf8.reset();
        f.changed = true;
        ++f.generation;
        touch_header(node_);
    }
    void utf8_value(const std::string& value) override
    {
        refuse_shadow_change(node_);
        auto& f = rec();
        f.value = encode_header_text(value);
        f.utf8 = value;
        f.changed = true;
        ++f.generation;
        touch_header(node_);
    }

    void for_each_text_part(const std::function<void(const text_part_t&)>& visitor) const override;

private:
    field_rec_t& rec() const { return node_->fields[position_]; }

    node_t* node_;
    std::size_t position_;
    std::string index_;
};

// Text parts are the runs of non-blank characters of the decoded value.
void mimetic_field_t::for_each_text_part(const std::function<void(const text_part_t&)>& visitor) const
{
    class text_part_impl_t final : public text_part_t {
    public:
        text_part_impl_t(mimetic_field_t& field, std::string index, const std::string& value, std::size_t begin,
                         std::size_t end)
            : field_(field), index_(std::move(index)), text_(value.substr(begin, end - begin)), begin_(begin), end_(end)
        {}
        std::string index() const override { return index_; }
        std::string text() const override { return text_; }
        void text(const std::string& text) const override
        {
            std::string value = field_.utf8_value();
            value.replace(begin_, end_ - begin_, text);
            field_.utf8_value(value);
        }

    private:
        mimetic_field_t& field_;
        std::string index_;
        std::string text_;
        std::size_t begin_, end_;
    };
    auto& self = const_cast<mimetic_field_t&>(*this);
    std::size_t n = 1;
    std::size_t pos = 0;
    // The value is decoded again only after a visitor changed it, so a long
    // value costs linear time.
    std::string value = utf8_value();
    unsigned generation = rec().generation;
    for (;;) {
        const auto begin = value.find_first_not_of(" \t", pos);
        if (begin == std::string::npos)
            return;
        auto end = value.find_first_of(" \t", begin);
        if (end == std::string::npos)
            end = value.size();
        text_part_impl_t part(self, index_ + "." + std::to_string(n), value, begin, end);
        visitor(part);
        ++n;
        if (rec().generation != generation) {
            value = utf8_value();
            generation = rec().generation;
        }
        const auto next_blank = value.find_first_of(" \t", begin);
        pos = next_blank == std::string::npos ? value.size() : next_blank;
    }
}

// A position in a header; the ordinal starts at 1 in both ends of a range
// and is not compared.
class field_iterator_backend_t final
    : public utils::iterator_backend_t<std::unique_ptr<field_t>, std::unique_ptr<field_t>> {
public:
    field_iterator_backend_t(node_t* node, std::size_t position) : node_(node), position_(skip(node, position)) {}

    void increment() override
    {
        position_ = skip(node_, position_ + 1);
        ++ordinal_;
    }
    bool equal(const iterator_backend_t& other) const override
    {
        const auto* o = dynamic_cast<const field_iterator_backend_t*>(&other);
        return o != nullptr && o->node_ == node_ && o->position_ == position_;
    }
    std::unique_ptr<field_t> dereference() const override
    {
        return std::make_unique<mimetic_field_t>(node_, position_, ordinal_);
    }
    std::unique_ptr<iterator_backend_t> clone() const override
    {
        return std::make_unique<field_iterator_backend_t>(*this);
    }

private:
    // Header lines that are no fields are passed over.
    static std::size_t skip(node_t* node, std::size_t position)
    {
        while (position < node->fields.size() && node->fields[position].junk)
            ++position;
        return position;
    }

    node_t* node_;
    std::size_t position_;
    std::size_t ordinal_ = 1;
};

class mimetic_entity_t final : public entity_t {
public:
    mimetic_entity_t(std::shared_ptr<mimetic_message_t> message, node_t* node, std::shared_ptr<mimetic_entity_t> parent,
                     std::string index)
        : message_(std::move(message)), node_(node), parent_(std::move(parent)), index_(std::move(index))
    {
        for (const auto& [name, value] : structured(*node_, "content-disposition").params) {
            if (name == "filename" && !value.empty()) {
                name_ = file_name_ = value;
                break;
            }
        }
        if (name_.empty()) {
            if (const auto* f = node_->find("content-id"); f != nullptr)
                name_ = field_utf8(*f);
        }
        if (name_.empty())
            name_ = index_;
    }

    std::string index() const override { return index_; }
    std::string name() const override { return name_; }
    std::string file_name() const override { return file_name_; }
    std::string media_type() const override
    {
        return node_->find("content-type") == nullptr ? "unknown" : media_of(*node_).first;
    }
    std::string media_subtype() const override
    {
        return node_->find("content-type") == nullptr ? "unknown" : media_of(*node_).second;
    }
    bool has_content_type() const override { return node_->find("content-type") != nullptr; }
    bool body_empty() const override
    {
        if (node_->kind != node_t::leaf)
            return true;
        return node_->new_body ? node_->new_body->empty() : node_->raw_body.empty();
    }
    bool is_leaf() const override { return node_->children.empty(); }
    bool is_text() const override { return reads_as_text(*node_); }
    bool is_only_child() const override { return parent_ == nullptr || node_->parent->children.size() == 1; }
    bool is_root() const override { return parent_ == nullptr; }
    bool has_disposition() const override
    {
        const auto v = structured(*node_, "content-disposition");
        const auto type = lower(trim(v.token));
        return type == "attachment" || type == "inline";
    }
    boost::optional<std::string> field(const std::string& name) const override
    {
        if (const auto* f = node_->find(name); f != nullptr)
            return field_utf8(*f);
        return boost::none;
    }
    bool for_each_field(const std::function<bool(const field_t&)>& visitor) const override
    {
        std::size_t ordinal = 0;
        for (std::size_t i = 0; i < node_->fields.size(); ++i) {
            if (node_->fields[i].junk)
                continue;
            const mimetic_field_t f(node_, i, ++ordinal);
            if (visitor(f))
                return true;
        }
        return false;
    }
    bool for_each_content_type_param(
        const std::function<bool(const std::string&, const std::string&)>& visitor) const override
    {
        for (const auto& [name, value] : structured(*node_, "content-type").params)
            if (visitor(name, value))
                return true;
        return false;
    }
    std::string decoded_body() const override
    {
        if (node_->kind != node_t::leaf)
            return {};
        if (node_->opaque && !node_->new_body)
            return opaque_text(*node_);
        const std::string_view body = node_->new_body ? std::string_view(*node_->new_body) : node_->raw_body;
        return decode_transfer(body, transfer_encoding(*node_));
    }

    void set_text(const std::string& text) override;
    void remove() override;
    void set_content(const std::string& data) override;
    void to_string(std::string& out) const override;

    node_t* node() const { return node_; }

private:
    std::string_view eol() const;

    std::shared_ptr<mimetic_message_t> message_;
    node_t* node_;
    std::shared_ptr<mimetic_entity_t> parent_;
    std::string index_;
    std::string name_;
    std::string file_name_;
};

class mimetic_message_t final : public message_t, public std::enable_shared_from_this<mimetic_message_t> {
public:
    explicit mimetic_message_t(std::string&& bytes) : bytes_(std::move(bytes))
    {
        const auto nl = bytes_.find('\n');
        eol_ = nl != std::string::npos && nl > 0 && bytes_[nl - 1] == '\r' ? "\r\n"
                                                                           : (nl == std::string::npos ? "\r\n" : "\n");
        top_ = parser_t(eol_).parse(bytes_, 0, 0, nullptr);
    }

    std::string_view eol() const { return eol_; }

    std::string message_id() const override
    {
        const auto* f = top_->find("message-id");
        return f == nullptr ? std::string() : field_utf8(*f);
    }
    bool equals(const message_t& other) const override
    {
        const auto* o = dynamic_cast<const mimetic_message_t*>(&other);
        return o != nullptr && nodes_equal(*top_, *o->top_);
    }
    entity_ptr root() override
    {
        return std::make_shared<mimetic_entity_t>(shared_from_this(), top_.get(), nullptr, "");
    }
    void for_each_entity(unsigned limit, const std::function<void(const entity_ptr&)>& visitor) override
    {
        walk(top_.get(), "1", nullptr, limit, [&](const std::shared_ptr<mimetic_entity_t>& e) {
            if (!(e->body_empty() && e->node()->field_count() == 0))
                visitor(e);
            return false;
        });
    }
    bool find_entity(unsigned limit, const std::function<bool(const entity_ptr&)>& visitor) override
    {
        return walk(top_.get(), "1", nullptr, limit,
                    [&](const std::shared_ptr<mimetic_entity_t>& e) { return !e->body_empty() && visitor(e); });
    }
    void for_each_field(const std::function<void(field_t&)>& visitor) override
    {
        std::size_t ordinal = 0;
        for (std::size_t i = 0; i < top_->fields.size(); ++i) {
            if (top_->fields[i].junk)
                continue;
            mimetic_field_t f(top_.get(), i, ++ordinal);
            visitor(f);
        }
    }
    field_range_t fields() override
    {
        return {field_iterator_t(std::make_unique<field_iterator_backend_t>(top_.get(), 0)),
                field_iterator_t(std::make_unique<field_iterator_backend_t>(top_.get(), top_->fields.size()))};
    }
    void add_field(const std::string& name, const std::string& value) override
    {
        std::string clean;
        for (char c : name)
            if (static_cast<unsigned char>(c) > 0x20 && c != ':' && c != 0x7F)
                clean += c;
        auto f = built_field(std::move(clean), encode_header_text(value));
        f.utf8 = value;
        top_->fields.push_back(std::move(f));
        touch_header(top_.get());
    }
    void add_attachment(const std::string& type, const std::string& subtype, const std::string& file_name,
                        const std::string& data) override
    {
        make_mixed();
        auto part = std::make_unique<node_t>();
        part->fields.push_back(built_field("Content-Type", type + "/" + subtype));
        part->fields.push_back(built_field("Content-Transfer-Encoding", "Base64"));
        part->fields.push_back(built_field("Content-Disposition", "attachment; " + parameter("filename", file_name)));
        part->fields.push_back(built_field("Content-Description", encode_header_text("Zarnex attachment")));
        part->new_body = base64_encode(data, eol_) + std::string(eol_);
        append(top_.get(), std::move(part));
    }
    void add_summary(const std::string& text, const std::string& html, const std::vector<image_t>& images) override
    {
        make_mixed();
        prepend(top_.get(), build_summary(text, html, images));
    }
    void replace_with_summary(const std::string& text, const std::string& html,
                              const std::vector<image_t>& images) override
    {
        make_mixed();
        top_->children.clear();
        top_->preamble.clear();
        top_->tail.clear();
        prepend(top_.get(), build_summary(text, html, images));
    }
    void to_string(std::string& out) const override
    {
        out.clear();
        out.reserve(bytes_.size() + 4096);
        serialize(*top_, eol_, out);
    }

private:
    template <typename Visit>
    bool walk(node_t* node, const std::string& index, const std::shared_ptr<mimetic_entity_t>& parent,
              unsigned remaining, const Visit& visit)
    {
        if (remaining == 0 || node->unreadable)
            throw boost::system::system_error(cf_make_error_code(zx::EC_SCAN_LIMIT_REACHED), "mime");
        auto view = std::make_shared<mimetic_entity_t>(shared_from_this(), node, parent, index);
        if (visit(view))
            return true;
        // The parts of a second reading are numbered on after the others.
        std::size_t i = 0;
        for (auto* list : {&node->children, &node->second, &node->shadows})
            for (auto& c : *list)
                if (walk(c.node.get(), index + "." + std::to_string(++i), view, remaining - 1, visit))
                    return true;
        return false;
    }

    // The content of a message that is not multipart/mixed becomes its
    // first part; its other header fields stay where they are.
    void make_mixed()
    {
        const auto [type, subtype] = media_of(*top_);
        if (type == "multipart" && subtype == "mixed" && top_->kind == node_t::multipart)
            return;
        auto e = std::make_unique<node_t>();
        std::vector<field_rec_t> others;
        for (auto& f : top_->fields)
            (!f.junk && is_content_field(f.name) ? e->fields : others).push_back(std::move(f));
        top_->fields = std::move(others);
        e->raw_body = top_->raw_body;
        e->new_body = std::move(top_->new_body);
        top_->new_body.reset();
        e->kind = top_->kind;
        e->boundary = std::move(top_->boundary);
        e->preamble = std::move(top_->preamble);
        e->children = std::move(top_->children);
        for (auto& c : e->children)
            c.node->parent = e.get();
        e->tail = std::move(top_->tail);
        e->decoded = std::move(top_->decoded);
        e->second = std::move(top_->second);
        for (auto& c : e->second)
            c.node->parent = e.get();
        e->second_bytes = std::move(top_->second_bytes);
        e->second_preamble = std::move(top_->second_preamble);
        e->second_tail = std::move(top_->second_tail);
        e->write_second = std::exchange(top_->write_second, false);
        e->reading_fixed = std::exchange(top_->reading_fixed, false);
        e->unreadable = std::exchange(top_->unreadable, false);
        e->header_dirty = true;
        e->body_dirty = top_->body_dirty;
        e->separator = std::string(eol_);
        e->opaque = std::exchange(top_->opaque, false);
        e->shadows = std::move(top_->shadows);
        for (auto& c : e->shadows)
            c.node->parent = e.get();
        e->boundary_pick = top_->boundary_pick;
        const bool empty_container = media_of(*e).first == "multipart" && e->children.empty() && !e->opaque;

        top_->kind = node_t::multipart;
        top_->boundary = new_boundary();
        top_->preamble.clear();
        top_->tail.clear();
        top_->children.clear();
        top_->second.clear();
        top_->raw_body = {};
        top_->fields.push_back(built_field("Content-Type", "multipart/mixed; boundary=\"" + top_->boundary + "\""));
        top_->header_dirty = true;
        top_->body_dirty = true;
        if (!empty_container)
            append(top_.get(), std::move(e));
    }

    std::string lead(const node_t& parent, bool first) const
    {
        return (first && parent.preamble.empty() ? std::string() : std::string(eol_)) + "--" + parent.boundary +
               std::string(eol_);
    }
    void append(node_t* parent, std::unique_ptr<node_t> child)
    {
        child->parent = parent;
        child->header_dirty = child->body_dirty = child->built = true;
        const bool first = parent->children.empty();
        parent->children.push_back({lead(*parent, first), std::move(child)});
        touch_body(parent);
    }
    void prepend(node_t* parent, std::unique_ptr<node_t> child)
    {
        child->parent = parent;
        child->header_dirty = child->body_dirty = child->built = true;
        if (!parent->children.empty() && !starts_with_eol(parent->children.front().lead))
            parent->children.front().lead = std::string(eol_) + parent->children.front().lead;
        parent->children.push_front({lead(*parent, true), std::move(child)});
        touch_body(parent);
    }

    std::unique_ptr<node_t> leaf(std::vector<field_rec_t> fields, std::string body)
    {
        auto node = std::make_unique<node_t>();
        node->fields = std::move(fields);
        if (!body.empty() && body.back() != '\n')
            body += eol_;
        node->new_body = std::move(body);
        return node;
    }
    std::unique_ptr<node_t> container(const std::string& subtype, std::vector<field_rec_t> extra)
    {
        auto node = std::make_unique<node_t>();
        node->kind = node_t::multipart;
        node->boundary = new_boundary();
        node->fields.push_back(
            built_field("Content-Type", "multipart/" + subtype + "; boundary=\"" + node->boundary + "\""));
        for (auto& f : extra)
            node->fields.push_back(std::move(f));
        return node;
    }

    std::unique_ptr<node_t> build_summary(const std::string& text, const std::string& html,
                                          const std::vector<image_t>& images)
    {
        std::vector<field_rec_t> description;
        description.push_back(built_field("Content-Description", "Zarnex summary"));
        auto summary = container("alternative", std::move(description));
        append(summary.get(), leaf({built_field("Content-Type", "text/plain; charset=utf-8"),
                                    built_field("Content-Transfer-Encoding", "Base64")},
                                   base64_encode(text, eol_)));
        auto related = container("related", {});
        append(related.get(), leaf({built_field("Content-Type", "text/html; charset=utf-8"),
                                    built_field("Content-Transfer-Encoding", "Base64")},
                                   base64_encode(html, eol_)));
        for (const auto& image : images) {
            append(related.get(),
                   leaf({built_field("Content-Type", "image/" + image.subtype),
                         built_field("Content-Transfer-Encoding", "base64"),
                         built_field("Content-ID", encode_header_text(image.content_id)),
                         built_field("Content-Disposition", "inline; " + parameter("filename", image.file_name)),
                         built_field("Content-Description", "Zarnex image")},
                        image.data));
        }
        append(summary.get(), std::move(related));
        return summary;
    }

    std::string bytes_;
    std::string eol_;
    std::unique_ptr<node_t> top_;
};

std::string_view mimetic_entity_t::eol() const
{
    return message_->eol();
}

void mimetic_entity_t::set_text(const std::string& text)
{
    settle_readings(node_);
    node_->fields.clear();
    node_->fields.push_back(built_field("Content-Type", "text/plain; charset=utf-8; format=flowed"));
    node_->fields.push_back(built_field("Content-Transfer-Encoding", "base64"));
    // A text part has no parts of its own: whatever it held goes.
    node_->kind = node_t::leaf;
    node_->children.clear();
    node_->second.clear();
    node_->write_second = false;
    node_->decoded.reset();
    node_->new_body = base64_encode(text, eol()) + std::string(eol());
    node_->separator = std::string(eol());
    touch_header(node_);
    touch_body(node_);
}

void mimetic_entity_t::set_content(const std::string& data)
{
    settle_readings(node_);
    bool found = false;
    for (auto& f : node_->fields) {
        if (!f.junk && iequals(f.name, "content-transfer-encoding")) {
            f.value = "base64";
            f.utf8.reset();
            f.changed = true;
            found = true;
            break;
        }
    }
    if (!found)
        node_->fields.push_back(built_field("Content-Transfer-Encoding", "base64"));
    node_->kind = node_t::leaf;
    node_->children.clear();
    node_->second.clear();
    node_->write_second = false;
    node_->decoded.reset();
    node_->new_body = base64_encode(data, eol()) + std::string(eol());
    touch_header(node_);
    touch_body(node_);
}

void mimetic_entity_t::remove()
{
    settle_readings(node_);
    // Views of removed nodes must not be used again; the caller collected
    // them before changing anything.
    mimetic_entity_t* x = this;
    while (x->parent_ != nullptr) {
        node_t* parent = x->node_->parent;
        auto& parts = written_parts(*parent);
        parts.remove_if([&](const child_t& c) { return c.node.get() == x->node_; });
        touch_body(parent);
        if (!parts.empty())
            return;
        x = x->parent_.get();
    }
}

void mimetic_entity_t::to_string(std::string& out) const
{
    out.clear();
    serialize(*node_, eol(), out);
}

}  // namespace

std::string entity_t::charset() const
{
    std::string result = "us-ascii";
    for_each_content_type_param([&](const std::string& name, const std::string& value) {
        if (iequals(name, "charset")) {
            result = value;
            return true;
        }
        return false;
    });
    return result;
}

std::shared_ptr<message_t> make_message(const char* data, std::size_t size)
{
    return std::make_shared<mimetic_message_t>(std::string(data, size));
}

std::shared_ptr<message_t> make_message(std::string&& bytes)
{
    return std::make_shared<mimetic_message_t>(std::move(bytes));
}

}  // namespace ks::legacy::mime
