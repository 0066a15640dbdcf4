// ctx.modifier: what a hook asks to change in the message it judges (header
// fields of the message or of one part, new file names, cures, repacking into
// an archive with a notice). Requests are only recorded while the script
// runs; modifications() applies them all at once to a private copy of the
// message and returns the result table the driver turns into MTA actions.
//
//   ctx.modifier.add_header_field("X-Checked", "yes")
//   for part, path in ctx.message.attachments{name = "*.exe"} do ctx.modifier.repack(path) end
//   return {action = "accept"}   -- the driver's wrapper adds modifications()
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lua/gmime/gmime.hpp"
#include "lua/modifications.hpp"

struct lua_State;

namespace ks::lua::kestrad {
class mime_message_t;
}

namespace ks::lua::kestrad::modifier {

class action_tree_t;

// An entity to move into the archive: its path in the tree and the entity.
struct repack_item_t {
    std::string_view path;
    ks::gmime::ref_t<GMimeObject> object;
};

// The notice and the archive attachment, both owned by the caller.
struct repack_result_t {
    ks::gmime::ref_t<GMimeObject> summary;
    ks::gmime::ref_t<GMimeObject> attachment;
    // When set, the attachment is still empty: called once, on any thread,
    // before the message is written, it reads the repacked entities and
    // writes the archive. Until then the repacked bytes must stay alive.
    std::function<void()> fill;
};

inline constexpr char default_archive_name[] = "quarantine.zip";

class modifier_t {
public:
    // Archives parts or the whole message and renders the notice.
    class repacker_t {
    public:
        virtual ~repacker_t() = default;
        virtual repack_result_t repack_parts(const std::vector<repack_item_t>& items) = 0;
        virtual repack_result_t repack_whole(const char* data, std::size_t size) = 0;
    };

    // Builds the action tree over a private copy parsed from the message's
    // stored bytes; throws the parser's std::runtime_error.
    modifier_t(std::string templates_dir, std::shared_ptr<mime_message_t> message);
    modifier_t(const modifier_t&) = delete;
    modifier_t& operator=(const modifier_t&) = delete;
    ~modifier_t();

    action_tree_t& tree() noexcept { return *tree_; }

    // Counts bytes a recorded action keeps toward the state's cap for as long
    // as the modifier lives, so that a hook recording fields in a loop cannot
    // grow native memory past it; raises Lua's memory error when they do not
    // fit. uncount gives back bytes of an action that was not recorded.
    void count(lua_State* state, std::size_t bytes);
    void uncount(std::size_t bytes);

    bool cured = false;
    bool repacked = false;
    std::string repack_archive_name = default_archive_name;
    std::optional<std::string> repack_message;
    std::optional<std::string> repack_password;
    std::string templates_dir;

private:
    std::unique_ptr<action_tree_t> tree_;
    lua_State* main_ = nullptr;  // the state's main thread, which outlives every other
    std::size_t counted_ = 0;
};

// Makes the repacker for one call of modifications(); the message object is
// on top of the stack when it is called. Set to make_repacker at start-up.
using repacker_factory_t = std::function<std::unique_ptr<modifier_t::repacker_t>(lua_State*, modifier_t&)>;
extern repacker_factory_t repacker_factory;

// The script repacker of the configuration in the registry, with the reason
// deduced from the message on top of the stack unless repack_message is set.
std::unique_ptr<modifier_t::repacker_t> make_repacker(lua_State* state, modifier_t& modifier);

// Pushes ctx.modifier for the context table at ctx_index. Throws when the
// message's bytes cannot be parsed; nothing is pushed then.
void push_modifier(lua_State* state, int ctx_index, std::string templates_dir, std::shared_ptr<mime_message_t> message);

// Pushes the result table of modifications().
void push_modifications(lua_State* state, const modifications_t& modifications);

// Installs the modifier's metatable and its embedded wrapper chunks
// (wrap_modifier, wrap_cure, cure_or_repack); called by kestrad::init.
void init(lua_State* state);

// The fields and methods of ctx.modifier, as the hook API reference lists them.
std::vector<std::string> modifier_field_names();

}  // namespace ks::lua::kestrad::modifier
