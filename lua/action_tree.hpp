// The modifier's record of requested changes: one node per MIME entity of a
// private copy of the message, each with its header actions (kept in rank
// order) and at most one body action. execute() applies everything to the
// copy and yields the header changes for the MTA and the new body.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lua/gmime/gmime.hpp"
#include "lua/modifications.hpp"
#include "lua/modifier.hpp"

namespace ks::lua::kestrad {
class mime_message_t;
}

namespace ks::lua::kestrad::modifier {

// A new file name for the part (its Content-Type "name", its attachment's "filename").
struct changed_name_t {
    std::string name;
};

// Rank: changed_name_t 1, changed_field_t and inserted_field_t 2, added_field_t 3.
using header_action_t = std::variant<added_field_t, changed_field_t, inserted_field_t, changed_name_t>;

// Move the entity into the archive.
struct repack_t {};
// Rank: repack 1, cured content (the string) 2; a lower rank replaces a higher one.
using body_action_t = std::variant<repack_t, std::string>;

class action_node_t {
public:
    action_node_t() = default;
    action_node_t(action_node_t&&) noexcept = default;
    action_node_t& operator=(action_node_t&&) noexcept = default;
    // Does not recurse, so a deeply nested message cannot exhaust the stack.
    ~action_node_t();

    // After every action of equal or lower rank.
    void add_header_action(header_action_t action);
    void set_body_action(body_action_t action);
    bool has_repack() const noexcept;

    action_node_t* parent = nullptr;
    std::vector<header_action_t> header_actions;
    std::optional<body_action_t> body_action;
    GMimeObject* object = nullptr;  // of the tree's copy, not owned
    std::string path;
    std::vector<action_node_t> children;
};

class action_tree_t {
public:
    // The copy of the message's stored bytes, and the nodes over it, are
    // made when first needed: a path below the top, a body action, a rename
    // or a run with body changes.
    explicit action_tree_t(std::shared_ptr<mime_message_t> message);
    action_tree_t(const action_tree_t&) = delete;
    action_tree_t& operator=(const action_tree_t&) = delete;
    ~action_tree_t();

    // The node a path names ("/", "2/1", "//2//1/"), or null.
    action_node_t* find(std::string_view path);
    const action_node_t& root() const noexcept { return root_; }
    GMimeObject* message() const noexcept { return message_.get(); }  // null until made
    // The message behind ctx.message, as received.
    const std::shared_ptr<mime_message_t>& source() const noexcept { return source_; }

    // False (and nothing recorded) when the path names nothing.
    bool add_header_action(std::string_view path, header_action_t action);
    // False when the path names nothing or no attachment: then the whole
    // message is repacked instead and the given action is dropped.
    bool add_body_action(std::string_view path, body_action_t action);

    // Applies every recorded action to the copy. A later call works on a
    // fresh copy, so entities released by an earlier one are never touched.
    // With write_later, a new body (and the archives the repacker left to
    // their fill) is not written here: *write_later gets the callable that
    // writes it, to run once on any thread; it owns what it touches and the
    // loop must be able to destroy it.
    modifications_t execute(modifier_t::repacker_t& repacker, std::function<std::string()>* write_later = nullptr);

private:
    // The node, and the part of the received message the path names.
    std::pair<action_node_t*, GMimeObject*> find_with_source(std::string_view path);
    void parse_copy();
    void ensure_built();
    void build();

    std::shared_ptr<mime_message_t> source_;
    ks::gmime::ref_t<GMimeObject> message_;
    action_node_t root_;
    bool executed_ = false;
};

// Leading white space and trailing CR and LF removed.
std::string trim_header_value(std::string_view value);

}  // namespace ks::lua::kestrad::modifier
