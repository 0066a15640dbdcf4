/*
 * Collects edits a hook asks for on a message's MIME entities and turns them into header changes
 * for the MTA and, when needed, a new body. Edits are addressed by path and stored on nodes that
 * mirror a private parse of the message, made at the first edit that needs one. A run reports the
 * root's header edits first and stops there if nothing touches the body. Otherwise it edits the
 * copy's headers, replaces cured content, moves repacked entities into an archive and serializes
 * the result. Node pointers stay valid because child vectors are sized once, while the entity
 * pointers belong to the current copy and must be renewed with it.
 */
#include "lua/action_tree.hpp"

#include <gmime/gmime.h>

#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <stdexcept>

#include "foundation/log_escape.hpp"
#include "foundation/zx/log.hpp"
#include "lua/zx/limits.hpp"
#include "lua/hook_result.hpp"
#include "lua/mime_message.hpp"

namespace ks::lua::kestrad::modifier {
namespace {

// The case numbers are positions in the header_action_t variant, so reordering its alternatives
// silently changes the ranks. Renames rank first so that an explicit change of Content-Type on the
// same node is applied over the renamed value.
int rank(const header_action_t& action)
{
    switch (action.index()) {
    case 3:
        return 1;  // changed_name_t
    case 1:
    case 2:
        return 2;  // changed_field_t, inserted_field_t
    default:
        return 3;  // added_field_t
    }
}

// Repacking outranks curing: an entity that goes into the archive is not also kept in the body
// with new content.
int rank(const body_action_t& action)
{
    return std::holds_alternative<repack_t>(action) ? 1 : 2;
}

// Levels are ordered with the more verbose ones lower, so the line is written when the configured
// level is info or below it.
void info(const std::string& text)
{
    if (zx::util::get_log_level() <= zx::util::log_level_t::info)
        zx::util::log(zx::util::log_level_t::info, text);
}

// Names compared byte by byte with ASCII letters folded, as header names are.
struct field_name_less_t {
    // Folding only ASCII keeps the order independent of the locale. With it "content-type" and
    // "Content-Type" are one map key, which is what merges repeated changes of a field.
    bool operator()(const std::string& a, const std::string& b) const noexcept
    {
        return g_ascii_strcasecmp(a.c_str(), b.c_str()) < 0;
    }
};

// One node's edits, sorted by how they are applied. A name occurs once in changes, where an empty
// value means removal; added and inserted keep duplicates and the order of the requests.
struct header_edits_t {
    std::map<std::string, std::string, field_name_less_t> changes;
    std::vector<added_field_t> added;
    std::vector<inserted_field_t> inserted;
};

// Every node, root first, children in order.
std::vector<action_node_t*> breadth_first(action_node_t& root)
{
    // The vector is also the work queue, so the loop uses an index: push_back may reallocate and
    // would invalidate iterators. The pointers it holds last as long as no node's children vector
    // is resized.
    std::vector<action_node_t*> nodes{&root};
    for (std::size_t i = 0; i < nodes.size(); ++i)
        for (auto& child : nodes[i]->children)
            nodes.push_back(&child);
    return nodes;
}

// One component of a path: a decimal number from 1, a leading plus allowed.
std::optional<std::size_t> child_number(std::string_view component)
{
    if (!component.empty() && component.front() == '+')
        component.remove_prefix(1);
    // A second sign is refused here, after one plus was dropped: "+2" gives 2, while "++2" and
    // "+-2" name nothing.
    if (component.empty() || component.front() == '+' || component.front() == '-')
        return std::nullopt;
    std::size_t n = 0;
    const auto [end, error] = std::from_chars(component.data(), component.data() + component.size(), n);
    // The whole component must be digits, so "2x" fails because parsing stops early; a number too
    // large for size_t fails through the error code, and 0 fails because parts count from 1.
    if (error != std::errc() || end != component.data() + component.size() || n == 0)
        return std::nullopt;
    return n;
}

// GMime hands over an allocated string, released with g_free once copied. The value is trimmed
// because set_raw_value adds its own leading space and line end.
std::string encoded_content_type(GMimeContentType* content_type)
{
    char* text = g_mime_content_type_encode(content_type, nullptr);
    if (text == nullptr)
        throw std::runtime_error("Bad GObject");
    std::string value = trim_header_value(text);
    g_free(text);
    return value;
}

std::string encoded_disposition(GMimeContentDisposition* disposition)
{
    char* text = g_mime_content_disposition_encode(disposition, nullptr);
    if (text == nullptr)
        throw std::runtime_error("Bad GObject");
    std::string value = trim_header_value(text);
    g_free(text);
    return value;
}

// A file name becomes a quoted parameter, which GMime does not protect from
// line breaks: control characters never reach the header.
std::string safe_parameter_value(std::string_view value)
{
    // "a\r\nb" becomes "a__b", so a name cannot end the field and begin another. The cast to
    // unsigned matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would
    // otherwise be negative and be replaced too.
    std::string out(value);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '_';
    return out;
}

// Guards against treating a type or disposition object as proof of a field: only a field present
// in the header list is rewritten.
bool has_header(GMimeObject* object, const char* name)
{
    GMimeHeaderList* list = g_mime_object_get_header_list(object);
    return list != nullptr && g_mime_header_list_contains(list, name);
}

// The Content-Type and Content-Disposition values that carry the new name.
std::vector<std::pair<std::string, std::string>> rename_fields(GMimeObject* object, const std::string& path,
                                                               const std::string& new_name)
{
    std::vector<std::pair<std::string, std::string>> fields;
    // For a message the fields to rename sit on its top-level part, so that part is examined
    // rather than the message itself.
    GMimeObject* entity = ks::gmime::top_part(object);
    if (!ks::gmime::is_attachment_or_inline(entity)) {
        info("part \"" + ks::util::log_escape(path) + "\" is not an attachment; won't change name");
        return fields;
    }
    const std::string name = safe_parameter_value(new_name);
    if (GMimeContentType* content_type = g_mime_object_get_content_type(entity);
        content_type != nullptr && has_header(entity, "Content-Type")) {
        // The parameter is set on a clone: the result is only text here, and the entity changes
        // later, when the edits are applied.
        auto copy = ks::gmime::clone_content_type(content_type);
        g_mime_content_type_set_parameter(copy.get(), "name", name.c_str());
        fields.emplace_back("Content-Type", encoded_content_type(copy.get()));
    }
    if (GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(entity);
        disposition != nullptr && has_header(entity, "Content-Disposition")) {
        const char* kind = g_mime_content_disposition_get_disposition(disposition);
        // An inline part keeps its disposition as it is and gets the new name only in
        // Content-Type.
        if (kind != nullptr && std::strcmp(kind, "attachment") == 0) {
            auto copy = ks::gmime::clone_content_disposition(disposition);
            g_mime_content_disposition_set_parameter(copy.get(), "filename", name.c_str());
            fields.emplace_back("Content-Disposition", encoded_disposition(copy.get()));
        }
    }
    return fields;
}

// Relies on the rank order of header_actions: renames have filled in their fields before explicit
// changes are looked up. A rename to "a.txt" followed by a change of "content-type" leaves one
// entry, spelled "Content-Type", with the explicit value. The node's object is read only for a
// rename, so it may be null otherwise.
header_edits_t collect_header_edits(const action_node_t& node)
{
    header_edits_t edits;
    for (const auto& action : node.header_actions) {
        if (const auto* rename = std::get_if<changed_name_t>(&action)) {
            for (auto& [name, value] : rename_fields(node.object, node.path, rename->name))
                edits.changes.insert_or_assign(std::move(name), std::move(value));
        } else if (const auto* change = std::get_if<changed_field_t>(&action)) {
            // The first spelling of a name stays; the latest value wins.
            auto found = edits.changes.find(change->name);
            if (found == edits.changes.end())
                edits.changes.emplace(change->name, change->value);
            else
                found->second = change->value;
        } else if (const auto* insert = std::get_if<inserted_field_t>(&action)) {
            edits.inserted.push_back(*insert);
        } else {
            edits.added.push_back(std::get<added_field_t>(action));
        }
    }
    return edits;
}

// Setting the raw value makes GMime write the text as given instead of encoding and folding it
// anew. The value "x" is stored as " x\r\n", so callers pass it without a final line end.
void set_raw_value(GMimeHeader* header, const std::string& value)
{
    const std::string raw = " " + value + "\r\n";
    g_mime_header_set_raw_value(header, raw.c_str());
}

GMimeHeaderList* top_list(GMimeObject* object)
{
    return ks::gmime::get_header_list(ks::gmime::top_part(object));
}

// A message spreads its fields over two lists, its own and its top-level part's. Changes and
// removals try its own list first and turn to the part's list only when the name is not found
// there; for other entities only their own list counts.
void apply_header_edits(GMimeObject* object, const header_edits_t& edits)
{
    const bool message = ks::gmime::is_message(object);
    GMimeHeaderList* own = ks::gmime::get_header_list(object);
    for (const auto& [name, value] : edits.changes) {
        if (value.empty()) {
            if (!g_mime_header_list_remove(own, name.c_str()) && message)
                g_mime_header_list_remove(top_list(object), name.c_str());
            continue;
        }
        GMimeHeader* header = g_mime_header_list_get_header(own, name.c_str());
        if (header == nullptr && message)
            header = g_mime_header_list_get_header(top_list(object), name.c_str());
        if (header != nullptr)  // a change never adds a field
            set_raw_value(header, value);
    }
    // Added fields go to the end of the top-level part's list for a message, while inserted ones
    // go to the front of the message's own list.
    GMimeHeaderList* target = message ? top_list(object) : own;
    for (const auto& field : edits.added) {
        g_mime_header_list_append(target, field.name.c_str(), field.value.c_str(), nullptr);
        // The appended field is fetched again as the last one, at count - 1, because a lookup by
        // name could find an earlier field of the same name.
        const int count = g_mime_header_list_get_count(target);
        set_raw_value(g_mime_header_list_get_header_at(target, count - 1), field.value);
    }
    for (const auto& field : edits.inserted) {
        // Each insertion takes position 0, so with A and then B requested, B ends up above A.
        g_mime_header_list_prepend(own, field.name.c_str(), field.value.c_str(), nullptr);
        set_raw_value(g_mime_header_list_get_header_at(own, 0), field.value);
    }
}

// A field of a message: in its own header list, else in its top-level part's.
GMimeHeader* message_field(GMimeObject* message, const char* name)
{
    GMimeHeader* header = g_mime_header_list_get_header(ks::gmime::get_header_list(message), name);
    if (header == nullptr)
        header = g_mime_header_list_get_header(top_list(message), name);
    return header;
}

std::string raw_value_of(GMimeHeader* header)
{
    if (g_mime_header_get_raw_value(header) != nullptr)
        return trim_header_value(std::string(ks::gmime::raw_value(header)));
    const char* value = g_mime_header_get_value(header);  // a field made through the API and not yet formatted
    return value ? trim_header_value(value) : std::string();
}

// Tells the MTA how the new top-level part differs from the received one. Present in both gives a
// change, only in the new one an addition, only in the received one a change to an empty value,
// which removes it; absent from both gives nothing. Without this the MTA would keep the old
// Content-Type over a body of another structure.
void update_top_level_fields(GMimeObject* modified, GMimeObject* received, modifications_t& result)
{
    for (const char* name : {"Content-Type", "Content-Transfer-Encoding"}) {
        GMimeHeader* now = message_field(modified, name);
        GMimeHeader* before = message_field(received, name);
        if (now != nullptr) {
            if (before != nullptr)
                result.changed_fields.push_back({1, name, raw_value_of(now)});
            else
                result.added_fields.push_back({name, raw_value_of(now)});
        } else if (before != nullptr) {
            result.changed_fields.push_back({1, name, ""});
        }
    }
}

// The body as the next hop gets it: every line ended by CR LF.
std::string write_body(GMimeObject* message)
{
    return ks::gmime::write_content_to_string(message, ks::gmime::newline_t::crlf);
}

// The summary goes in at index 0 so that it is read first; the archive follows whatever the
// multipart already holds.
void attach(GMimeObject* multipart, repack_result_t& repacked)
{
    g_mime_multipart_insert(ks::gmime::as_multipart(multipart), 0, repacked.summary.get());
    g_mime_multipart_add(ks::gmime::as_multipart(multipart), repacked.attachment.get());
}

}  // namespace

std::string trim_header_value(std::string_view value)
{
    // Trimming is uneven on purpose of the result's shape: " a \r\n" gives "a ", keeping the
    // trailing space, and line folds inside the value stay. A value of white space alone gives an
    // empty string.
    const auto first = value.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return std::string();
    value.remove_prefix(first);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
        value.remove_suffix(1);
    return std::string(value);
}

action_node_t::~action_node_t()
{
    // Descendants are listed parents first and then emptied from the end. By the time a children
    // vector is cleared, the nodes in it have no children left, so destruction goes one level
    // deep; the nodes it frees lie later in the list and are already done.
    std::vector<action_node_t*> nodes;
    for (auto& child : children)
        nodes.push_back(&child);
    for (std::size_t i = 0; i < nodes.size(); ++i)
        for (auto& child : nodes[i]->children)
            nodes.push_back(&child);
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it)
        (*it)->children.clear();
}

void action_node_t::add_header_action(header_action_t action)
{
    // Ranks 1, 2, 3 plus a new 2 become 1, 2, 2, 3. Placing it after its equals keeps request
    // order, which lets the latest change of a field win.
    const int r = rank(action);
    auto it = header_actions.begin();
    while (it != header_actions.end() && rank(*it) <= r)
        ++it;
    header_actions.insert(it, std::move(action));
}

void action_node_t::set_body_action(body_action_t action)
{
    // The comparison is strict, so the first cured content stays when a second one arrives, and a
    // recorded repack is never undone.
    if (!body_action || rank(action) < rank(*body_action))
        body_action = std::move(action);
}

bool action_node_t::has_repack() const noexcept
{
    return body_action && std::holds_alternative<repack_t>(*body_action);
}

// Only the path is set; the root's object stays null until the copy is made, which is enough to
// record top-level field edits.
action_tree_t::action_tree_t(std::shared_ptr<mime_message_t> message) : source_(std::move(message))
{
    root_.path = "/";
}

// Replacing the copy leaves the nodes' object pointers referring to the former one, so the caller
// must set them again, as build() and a repeated execute() do.
void action_tree_t::parse_copy()
{
    message_ = source_->parse_copy();
}

// Builds at most once: building again would resize children and could break node pointers already
// handed out.
void action_tree_t::ensure_built()
{
    if (message_)
        return;
    parse_copy();
    build();
}

action_tree_t::~action_tree_t() = default;

void action_tree_t::build()
{
    root_.object = message_.get();
    root_.path = "/";
    std::deque<action_node_t*> queue{&root_};
    while (!queue.empty()) {
        action_node_t* node = queue.front();
        queue.pop_front();
        const int count = ks::gmime::part_count(node->object);
        // The vector gets its final size before pointers to its elements are queued or stored as
        // parent. A count of zero or less makes a leaf. Header actions already recorded on the
        // root survive, as only object, path and children are set.
        node->children.resize(static_cast<std::size_t>(count > 0 ? count : 0));
        for (int i = 0; i < count; ++i) {
            action_node_t& child = node->children[static_cast<std::size_t>(i)];
            child.parent = node;
            child.object = ks::gmime::get_part(node->object, i);
            // Paths end in a slash: the second part of the root is "/2/" and its first part
            // "/2/1/".
            child.path = node->path + std::to_string(i + 1) + "/";
            queue.push_back(&child);
        }
    }
}

action_node_t* action_tree_t::find(std::string_view path)
{
    return find_with_source(path).first;
}

std::pair<action_node_t*, GMimeObject*> action_tree_t::find_with_source(std::string_view path)
{
    ensure_built();
    // The copy is GMime's own parse: below a container the hook read from
    // its decoded bytes it holds no parts (or others), so an edit there
    // cannot be written back. The received message's reading says where.
    action_node_t* node = &root_;
    GMimeObject* source = source_->as_object();
    for (const auto component : path_components_t(path)) {
        // Tested only when a further component follows, so the encoded container itself can still
        // be named and repacked as a whole.
        if (ks::gmime::grafted(ks::gmime::top_part(source)) != nullptr)
            throw std::runtime_error("an edit inside an encoded container (" + std::string(path) +
                                     ") cannot be written back");
        const auto n = child_number(component);
        if (!n || static_cast<int>(*n) > ks::gmime::part_count(source))
            return {nullptr, nullptr};
        source = ks::gmime::get_part(source, static_cast<int>(*n) - 1);
        // The copy may hold fewer parts than the received message's reading, so the number is
        // checked against both.
        if (*n > node->children.size())
            return {nullptr, nullptr};
        node = &node->children[*n - 1];
    }
    return {node, source};
}

bool action_tree_t::add_header_action(std::string_view path, header_action_t action)
{
    // Most hooks only change the top-level header, which becomes field
    // changes for the MTA: no copy of the message is needed for that.
    // Renaming reads the fields it renames, from the copy.
    const bool top_level = path_components_t(path).empty() && !std::holds_alternative<changed_name_t>(action);
    action_node_t* node = top_level ? &root_ : find(path);
    if (node == nullptr)
        return false;
    node->add_header_action(std::move(action));
    return true;
}

bool action_tree_t::add_body_action(std::string_view path, body_action_t action)
{
    // May build the tree and may throw; either way nothing has been recorded yet.
    const auto [node, source] = find_with_source(path);
    // A multipart whose split found no part is one text only in the hook's
    // reading; the copy holds the multipart, with no content to replace.
    if (node != nullptr && std::holds_alternative<std::string>(action) &&
        ks::gmime::unsplit(ks::gmime::top_part(source)) != nullptr)
        throw std::runtime_error("a multipart read as one text (" + std::string(path) +
                                 ") cannot be cured: it has no content of its own to replace");
    if (node != nullptr && ks::gmime::is_attachment_or_inline(node->object)) {
        node->set_body_action(std::move(action));
        return true;
    }
    // A hook's path can be as long as its state allows: the line names its start.
    constexpr std::size_t logged = zx::lua::limits::hook_log_line_bytes;
    // The level is tested before the text is built, and the path is cut before it is escaped, so a
    // very long path costs little.
    if (path != "/" && zx::util::get_log_level() <= zx::util::log_level_t::info)
        info("part " + ks::util::log_escape(path.substr(0, logged)) + (path.size() > logged ? "..." : "") +
             " is not an attachment or does not exist; the entire message will be repacked");
    // With the root marked, a run archives the received message whole, and repacks recorded on
    // single parts no longer matter.
    root_.set_body_action(repack_t{});
    return false;
}

modifications_t action_tree_t::execute(modifier_t::repacker_t& repacker, std::function<std::string()>* write_later)
{
    // True only if a copy exists that an earlier run may have changed; without one, the copy made
    // later is fresh anyway.
    const bool again = executed_ && message_;
    executed_ = true;

    modifications_t result;
    const std::vector<action_node_t*> nodes = breadth_first(root_);

    const header_edits_t root_edits = collect_header_edits(root_);
    for (const auto& [name, value] : root_edits.changes)
        result.changed_fields.push_back({1, name, value});
    result.added_fields = root_edits.added;
    result.inserted_fields = root_edits.inserted;

    // Starts at index 1 because header edits on the root alone are delivered as field changes.
    // Edits on inner entities are part of the body's bytes and force a rewrite.
    bool body_changes = root_.body_action.has_value();
    for (std::size_t i = 1; i < nodes.size() && !body_changes; ++i)
        body_changes = !nodes[i]->header_actions.empty() || nodes[i]->body_action.has_value();
    // Returns without a new body and leaves *write_later untouched, so a caller must be prepared
    // for a callable that was not set.
    if (!body_changes)
        return result;

    if (again) {
        // The first run changed the copy and released what it repacked: work
        // on a fresh copy of the same bytes, whose entities sit at the same
        // places in the tree.
        parse_copy();
        root_.object = message_.get();
        // The nodes keep their actions and only their objects are renewed. Parents come first in
        // the list, so a node's object is already the fresh one when its parts are looked up.
        for (action_node_t* node : nodes)
            for (std::size_t i = 0; i < node->children.size(); ++i)
                node->children[i].object = ks::gmime::get_part(node->object, static_cast<int>(i));
    }
    ensure_built();

    // The root's edits are reused rather than collected again, so the copy gets the same values as
    // those reported to the MTA.
    for (action_node_t* node : nodes)
        apply_header_edits(node->object, node == &root_ ? root_edits : collect_header_edits(*node));

    for (action_node_t* node : nodes) {
        if (!node->body_action)
            continue;
        if (const auto* cured = std::get_if<std::string>(&*node->body_action)) {
            // Content can be set only on a leaf part; a multipart or message here ends the run
            // with an exception.
            if (!ks::gmime::is_part(node->object))
                throw std::runtime_error("Bad GObject");
            ks::gmime::set_content(node->object, *cured);
        }
    }

    // Walks children before parents, so a repack can climb several levels: with "/2/1/" and
    // "/2/2/" marked, "/2/" becomes marked, and if "/1/" is marked too, so does the root, giving a
    // whole-message archive.
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
        action_node_t* node = *it;
        // A leaf must be skipped: "all children repacked" holds trivially for no children and
        // would mark it.
        if (node->children.empty())
            continue;
        bool all = true;
        for (const auto& child : node->children)
            all = all && child.has_repack();
        if (all)
            node->set_body_action(repack_t{});
    }

    GMimeMessage* message = ks::gmime::as_message(message_.get());
    std::vector<std::function<void()>> fills;
    if (root_.has_repack()) {
        // The archive is made from the received bytes, so edits made to the copy do not appear in
        // it.
        const auto raw = source_->raw_view();
        repack_result_t repacked = repacker.repack_whole(raw.data(), raw.size());
        if (repacked.fill)
            fills.push_back(std::move(repacked.fill));
        auto mixed = ks::gmime::make_multipart_mixed();
        attach(mixed.get(), repacked);
        g_mime_message_set_mime_part(message, mixed.get());
        update_top_level_fields(message_.get(), source_->as_object(), result);
    } else {
        // Finds the topmost marked entities breadth first; below one of them the search stops, as
        // its contents leave the body with it.
        std::vector<repack_item_t> items;
        std::deque<action_node_t*> queue{&root_};
        while (!queue.empty()) {
            action_node_t* node = queue.front();
            queue.pop_front();
            if (!node->has_repack()) {
                for (auto& child : node->children)
                    queue.push_back(&child);
                continue;
            }
            // A marked multipart/mixed is only a container, so it is taken apart, nested ones
            // included, and each entity inside becomes its own item under its own path. Other
            // types, such as multipart/alternative, are archived as one unit.
            if (ks::gmime::has_type(node->object, "multipart", "mixed")) {
                std::deque<action_node_t*> inner;
                for (auto& child : node->children)
                    inner.push_back(&child);
                while (!inner.empty()) {
                    action_node_t* entity = inner.front();
                    inner.pop_front();
                    if (ks::gmime::has_type(entity->object, "multipart", "mixed")) {
                        for (auto& child : entity->children)
                            inner.push_back(&child);
                    } else {
                        items.push_back({entity->path, ks::gmime::ref_t<GMimeObject>::share(entity->object)});
                    }
                }
            } else {
                items.push_back({node->path, ks::gmime::ref_t<GMimeObject>::share(node->object)});
            }
            // The items hold their own references, taken above, so the entities outlive their
            // removal from the parent.
            if (node->parent != nullptr)
                ks::gmime::remove_part(node->parent->object, node->object);
        }
        // Without items the body holds just header edits, cured content or removed empty
        // containers, and no archive is attached.
        if (!items.empty()) {
            repack_result_t repacked = repacker.repack_parts(items);
            if (repacked.fill)
                fills.push_back(std::move(repacked.fill));
            GMimeObject* top = ks::gmime::top_part(message_.get());
            // An existing multipart/mixed takes the summary and archive directly and keeps its
            // top-level fields. Anything else is wrapped in a new one, which changes those fields
            // and has to be reported.
            if (ks::gmime::has_type(top, "multipart", "mixed")) {
                attach(top, repacked);
            } else {
                auto mixed = ks::gmime::make_multipart_mixed();
                GMimeMultipart* multipart = ks::gmime::as_multipart(mixed.get());
                g_mime_multipart_add(multipart, repacked.summary.get());
                // The old top part is added to the new multipart before it is replaced in the
                // message: the multipart takes a reference, without which set_mime_part could free
                // it.
                g_mime_multipart_add(multipart, top);
                g_mime_multipart_add(multipart, repacked.attachment.get());
                g_mime_message_set_mime_part(message, mixed.get());
                update_top_level_fields(message_.get(), source_->as_object(), result);
            }
        }
    }
    // Holds the copy and the received message (whose bytes a whole-message
    // archive reads) while the body is written.
    struct writer_t {
        std::shared_ptr<mime_message_t> source;
        ks::gmime::ref_t<GMimeObject> message;
        std::vector<std::function<void()>> fills;
    };
    auto writer = std::make_shared<writer_t>(
        writer_t{source_, ks::gmime::ref_t<GMimeObject>::share(message_.get()), std::move(fills)});
    // The fills run before the body is written, since they complete the archives it contains. The
    // state sits behind a shared pointer because std::function needs a copyable callable. A later
    // run parses a new copy and so leaves the one held here alone.
    auto write = [writer] {
        for (const auto& fill : writer->fills)
            fill();
        return write_body(writer->message.get());
    };
    // When writing is deferred, the returned field changes are already final and only new_body is
    // missing from the result.
    if (write_later != nullptr)
        *write_later = std::move(write);
    else
        result.new_body = write();
    return result;
}

}  // namespace ks::lua::kestrad::modifier
