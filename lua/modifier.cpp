/*
 * Records what a script asks to change in a message and later turns the record into one result
 * table. A lookup on the proxy table builds each method on demand as a closure over the modifier
 * userdata; these closures feed header and body actions into the action tree. modifications() then
 * executes the tree, either on the spot or with the writing posted to a worker while the coroutine
 * is suspended. The cured and repacked flags, set by the recording calls, decide which repacker is
 * built and which applied action is reported. init() has to store the metatable and wrapper chunks
 * in the registry before push_modifier() runs.
 */
#include "lua/modifier.hpp"

#include <functional>
#include <map>
#include <stdexcept>
#include <variant>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "foundation/async_worker.hpp"
#include "foundation/zx/log.hpp"

#include "kestrad_config.pb.h"
#include "lua/action_tree.hpp"
#include "lua/zx/coroutine.hpp"
#include "lua/hook_result.hpp"
#include "lua/zx/lua_api.hpp"
#include "lua/scripts.hpp"
#include "lua/zx/state.hpp"
#include "lua/mime_body.hpp"
#include "lua/mime_message.hpp"
#include "lua/mime_part.hpp"
#include "lua/names.hpp"
#include "lua/zx/names.hpp"
#include "lua/repacker.hpp"
#include "lua/reports.hpp"
#include "lua/header_value.hpp"

namespace ks::lua::kestrad::modifier {

// Replaceable as a whole. modifications() throws std::bad_function_call when this is empty, even
// if the script asked for no repack.
repacker_factory_t repacker_factory = &make_repacker;

namespace {

// Each closure made in this code carries the modifier userdata as upvalue 1, which also keeps it
// alive while the closure is reachable. A continuation runs as the same closure, so the lookup
// still works after a yield.
modifier_t& self(lua_State* state)
{
    return *static_cast<modifier_t*>(lua_touserdata(state, lua_upvalueindex(1)));
}

// RFC 5322 3.6.8: printable US-ASCII except ":". Anything else in a name a
// script sets would let it start a field of its own.
void check_field_name(lua_State* state, int arg, const std::string& name)
{
    // An empty name is refused from the start. Bytes above 127 fail on either kind of char: as
    // signed they are negative and miss c > 32, as unsigned they miss c < 127. "X-Checked" passes,
    // while "X Y" fails on the space (32) and "A:B" on the colon.
    bool valid = !name.empty();
    for (const char c : name)
        valid = valid && c > 32 && c < 127 && c != ':';
    if (!valid)
        luaL_argerror(state, arg, "invalid header field name");
}

// Reads the name at stack index first and the value right after it, so the same code serves calls
// with and without a leading path. Changed and inserted records get index 1 here; scripts have no
// argument for another index.
template <class Record>
Record make_record(lua_State* state, int first)
{
    std::string name = zx::lua::check_string(state, first);
    std::string value = zx::lua::check_string(state, first + 1);
    check_field_name(state, first, name);
    // Line breaks are unfolded or encoded below; a NUL has no encoding and
    // would end the value early at every C-string reader on the way.
    if (value.find('\0') != std::string::npos)
        luaL_argerror(state, first + 1, "NUL byte in header field value");
    // Encoded when recorded, so the record holds the value in its final form and record_bytes()
    // counts the encoded length, not the length the script passed.
    value = encode_header_value(name, value);
    if constexpr (std::is_same_v<Record, added_field_t>)
        return Record{std::move(name), std::move(value)};
    else
        return Record{1, std::move(name), std::move(value)};
}

// Records the action with what it keeps counted toward the state's cap;
// false (nothing kept) when the path names nothing.
bool keep_action(lua_State* state, std::string_view path, header_action_t action, std::size_t bytes)
{
    modifier_t& modifier = self(state);
    // Charged before the tree takes the action: if the cap is hit, count() raises the Lua error
    // here and the tree holds nothing that was not paid for.
    modifier.count(state, bytes);
    if (modifier.tree().add_header_action(path, std::move(action)))
        return true;
    // The tree refused the path, so the charge is undone; otherwise a script trying wrong paths in
    // a loop would use up the cap with nothing recorded.
    modifier.uncount(bytes);
    return false;
}

// What one recorded field keeps in native memory.
template <class Record>
std::size_t record_bytes(const Record& record)
{
    // Counts the whole header_action_t, whichever kind of record it holds, plus the text. A 9-byte
    // name with a 3-byte encoded value costs sizeof(header_action_t) + 12.
    return sizeof(header_action_t) + record.name.size() + record.value.size();
}

// Arguments are name and value; the path is fixed to "/", so there is no outcome to report and the
// script gets no return value.
template <class Record>
int root_header_field(lua_State* state)
{
    return zx::lua::guarded(state, [&] {
        auto record = make_record<Record>(state, 1);
        // Measured before the move below: once the record is moved from, its string sizes no
        // longer tell what was stored.
        const std::size_t bytes = record_bytes(record);
        keep_action(state, "/", std::move(record), bytes);
        return 0;
    });
}

// Arguments are path, name and value. The script gets true when the path named something in the
// tree and false when nothing was recorded.
template <class Record>
int part_header_field(lua_State* state)
{
    return zx::lua::guarded(state, [&] {
        const std::string path = zx::lua::check_string(state, 1);
        auto record = make_record<Record>(state, 2);
        const std::size_t bytes = record_bytes(record);
        lua_pushboolean(state, keep_action(state, path, std::move(record), bytes));
        return 1;
    });
}

// Arguments are path and new name. The name is kept as a changed_name_t in the same list of header
// actions as the fields, so it is charged in the same way, with its own length as the only text.
int part_change_name(lua_State* state)
{
    return zx::lua::guarded(state, [&] {
        const std::string path = zx::lua::check_string(state, 1);
        std::string name = zx::lua::check_string(state, 2);
        const std::size_t bytes = sizeof(header_action_t) + name.size();
        keep_action(state, path, changed_name_t{std::move(name)}, bytes);
        lua_pushboolean(state, 1);
        return 1;
    });
}

// Without an argument, or with nil, the path is "/". The flag set here makes modifications() build
// the real repacker and counts as heavy work whatever the size of the message.
int raw_repack(lua_State* state)
{
    return zx::lua::guarded(state, [&] {
        modifier_t& modifier = self(state);
        modifier.repacked = true;
        const std::string path = lua_isnoneornil(state, 1) ? std::string("/") : zx::lua::check_string(state, 1);
        modifier.tree().add_body_action(path, repack_t{});
        return 0;
    });
}

// The body the path names in ctx.message, or none.
std::shared_ptr<mime_body_t> body_at(modifier_t& modifier, const std::string& path)
{
    // Components are child numbers counted from 1, followed down from the root. For "/2/1" the
    // walk takes child(1) of the root and then child(0) of that part. A path without components
    // leaves the root itself.
    std::shared_ptr<mime_part_t> part = modifier.tree().source()->root_part();
    for (const auto component : path_components_t(path)) {
        std::size_t n = 0;
        std::string_view digits = component;
        // One leading "+" is accepted, so "+2" means the same as "2"; a lone "+" leaves no digits
        // and names nothing.
        if (!digits.empty() && digits.front() == '+')
            digits.remove_prefix(1);
        if (digits.empty())
            return nullptr;
        for (const char c : digits) {
            // The range test before each further digit also keeps n from overflowing on long
            // input. With 3 children, "45" gives n = 4 after the first digit, and the second digit
            // is refused because 4 > 3.
            if (c < '0' || c > '9' || n > part->child_count())
                return nullptr;
            n = n * 10 + static_cast<std::size_t>(c - '0');
        }
        // Catches what the loop lets through: zero, and a number whose last digit took it past the
        // count. With 3 children "12" ends here, since n was still 1 when the 2 was read. Leading
        // zeros are harmless: "03" is child 3.
        if (n == 0 || n > part->child_count())
            return nullptr;
        part = part->child(n - 1);
        if (!part)
            return nullptr;
    }
    return part->body();
}

// The cure's outcome for the body at the path argument, once it is known.
int cure_outcome(lua_State* state, int, std::intptr_t)
{
    // Serves both as the continuation after a yield and as a plain call from raw_cure(). Both rely
    // on the path still being at stack index 1.
    const std::string path = zx::lua::check_string(state, 1);
    std::shared_ptr<mime_body_t> body;
    // The body is looked up again from the path because the locals of raw_cure() do not survive
    // the yield.
    zx::lua::guarded(state, [&] {
        body = body_at(self(state), path);
        return 0;
    });
    // The script sees nil when the path names no body or the cure has not finished.
    if (!body || !body->cure_done()) {
        lua_pushnil(state);
        return 1;
    }
    // A cure that failed becomes a Lua error carrying the exception's text, so a script can tell
    // it from an incurable body, which gives false.
    if (const auto error = body->cure_error()) {
        zx::lua::push_string(state, zx::util::exception_text(error));
        return lua_error(state);
    }
    const auto& result = *body->cure_result();
    if (std::holds_alternative<healer_t::incurable_t>(result)) {
        lua_pushboolean(state, 0);
        return 1;
    }
    // Only a result that carries text changes the message: it becomes the new content at this path
    // and sets the flag for the applied action. Any other outcome left at this point returns true
    // with nothing recorded.
    if (const auto* cured = std::get_if<std::string>(&result)) {
        zx::lua::guarded(state, [&] {
            modifier_t& modifier = self(state);
            modifier.cured = true;
            modifier.tree().add_body_action(path, *cured);
            return 0;
        });
    }
    lua_pushboolean(state, 1);
    return 1;
}

// Returns at once when the outcome is known and suspends the coroutine otherwise. The script
// receives nil, false or true, or an error, by the same rules in both cases.
int raw_cure(lua_State* state)
{
    zx::lua::coroutine_t* co = zx::lua::coroutine_t::current(state);
    const std::string path = zx::lua::check_string(state, 1);
    // Drops extra arguments so that the path is the only value on the stack when cure_outcome()
    // reads it, possibly after a yield.
    lua_settop(state, 1);
    std::shared_ptr<mime_body_t> body;
    zx::lua::guarded(state, [&] {
        body = body_at(self(state), path);
        return 0;
    });
    if (!body) {
        lua_pushnil(state);
        return 1;
    }
    // The body remembers its cure, so asking again for the same body uses the stored outcome and
    // starts no second one.
    if (body->cure_done())
        return cure_outcome(state, LUA_OK, 0);
    zx::lua::guarded(state, [&] {
        // The completion resumes the coroutine with no values; the outcome is read from the body,
        // not passed through the Lua stack.
        body->start_cure(state, co->wrap([co] { co->resume(0); }));
        return 0;
    });
    // start_cure() may have finished before returning. The outcome is then taken directly, without
    // suspending the script.
    if (body->cure_done())
        return cure_outcome(state, LUA_OK, 0);
    return zx::lua::yield(*co, state, &cure_outcome);
}

// Stands in when the script recorded no repack: the real repacker deduces its
// reason by walking the message, which a header edit does not need.
class no_repacker_t final : public modifier_t::repacker_t {
public:
    // Both overrides throw, so a tree that asks for repacking while the repacked flag is false
    // fails with an error instead of quietly losing parts.
    repack_result_t repack_parts(const std::vector<repack_item_t>&) override { return nothing(); }
    repack_result_t repack_whole(const char*, std::size_t) override { return nothing(); }

private:
    // The action tree repacks only parts the script marked.
    [[noreturn]] static repack_result_t nothing() { throw std::logic_error("Nothing was marked for repacking"); }
};

// The framework coroutine running the script, or null outside any resume.
zx::lua::coroutine_t* running_coroutine(lua_State* state)
{
    // An absent registry entry reads as nil, for which lua_touserdata gives null; that is how the
    // caller learns that it cannot yield.
    zx::lua::registry_get(state, zx::lua::names::coroutine);
    auto* co = static_cast<zx::lua::coroutine_t*>(lua_touserdata(state, -1));
    lua_pop(state, 1);
    return co;
}

// The result table pushed by the rewrite's completion, or its failure.
int modifications_continuation(lua_State* state, int, std::intptr_t)
{
    // The completion leaves exactly one of two things on top of the stack: the finished table, or
    // an exception object to raise. Raising it here puts the failure in the script's own call to
    // modifications().
    if (zx::lua::top_is_exception(state))
        return lua_error(state);
    return 1;
}

// What the worker hands back: the new body or why there is none, and the
// writer, so that what it holds is released on the loop.
struct rewrite_t {
    std::function<std::string()> write;
    std::string body;
    // Null means that write() returned and body holds its result.
    std::exception_ptr error;
};

// Pushes the table at once when the work was done here; otherwise the worker finishes it and the
// call yields. Needs both upvalues: the modifier, and ctx to reach the message.
int modifications(lua_State* state)
{
    zx::lua::coroutine_t* co = nullptr;
    const int pushed = zx::lua::guarded(state, [&] {
        modifier_t& modifier = self(state);
        // Left on the stack on purpose: make_repacker() expects the message object on top when it
        // deduces the reason.
        lua_getfield(state, lua_upvalueindex(2), "message");
        if (!repacker_factory)
            throw std::bad_function_call();
        const auto repacker = modifier.repacked ? repacker_factory(state, modifier) : std::make_unique<no_repacker_t>();

        // A repack, or any rewrite of a large message, runs on the worker
        // while the script waits; without a loop or outside a coroutine
        // (tools, tests) it runs here.
        boost::asio::io_context* loop = nullptr;
        // Stays null unless the work is heavy, a coroutine is running and repack_worker() supplies
        // a worker. A null worker means the body is written before execute() returns.
        ks::util::async_worker_t* worker = nullptr;
        const bool heavy = modifier.repacked || modifier.tree().source()->raw_view().size() > loop_rewrite_limit;
        if (heavy && (co = running_coroutine(state)) != nullptr)
            worker = repack_worker(state, loop);
        std::function<std::string()> write_later;
        // A non-null second argument offers to put off the writing. The tree may leave write_later
        // empty even then, and the result is complete already.
        modifications_t result = modifier.tree().execute(*repacker, worker != nullptr ? &write_later : nullptr);
        // Repacking takes precedence when a script both cured and repacked: the result reports 1,
        // not 4. With neither flag, applied_action stays as execute() left it.
        if (modifier.repacked)
            result.applied_action = 1;  // zx::MailIncident REPACKED
        else if (modifier.cured)
            result.applied_action = 4;  // zx::MailIncident CURED
        // Nothing was put off, so no worker is involved and the call returns without yielding.
        if (!write_later) {
            push_modifications(state, result);
            return 1;
        }

        auto job = std::make_shared<rewrite_t>();
        job->write = std::move(write_later);
        // The completion holds the header changes in result until the body is ready, and its work
        // guard keeps the io_context from running out of work and returning while the worker is
        // still busy.
        worker->post(
            [job]() mutable {
                // Taking the pointer out of the lambda leaves no reference behind in it. Otherwise
                // destroying the lambda on the worker could be the last release, and the writer's
                // contents would be freed on the wrong thread.
                auto own = std::move(job);
                try {
                    own->body = own->write();
                } catch (const std::exception&) {
                    // Kept in the job instead of being thrown out of it, so that the writer still
                    // travels back to the loop when writing fails.
                    own->error = std::current_exception();
                }
                return own;
            },
            co->wrap([co, result = std::move(result),
                      work = boost::asio::make_work_guard(*loop)](ks::util::result_t<std::shared_ptr<rewrite_t>> done) {
                // The function given here runs with the Lua state and pushes the one value that
                // modifications_continuation() finds on top.
                co->resume_with([&result, done = std::move(done)](lua_State* state) mutable {
                    try {
                        const auto& rewrite = done.value();
                        if (rewrite->error)
                            std::rethrow_exception(rewrite->error);
                        // The completion's lambda is not mutable, so its result is const; the copy
                        // is what can take the new body.
                        modifications_t out = result;
                        out.new_body = std::move(rewrite->body);
                        push_modifications(state, out);
                    } catch (const std::exception&) {
                        // No exception leaves this function: it is pushed as a value, and the
                        // continuation raises it inside the script.
                        zx::lua::push_exception_ptr(state, std::current_exception());
                    }
                });
            }));
        // Zero pushed values tells the code below that the result comes later.
        return 0;
    });
    if (pushed == 1)
        return 1;
    // co cannot be null here: write_later is only filled when a worker was passed, and a worker is
    // only looked up once a coroutine was found.
    return zx::lua::yield(*co, state, &modifications_continuation);
}

// Calls the wrapper chunk stored under key with (ctx, name, the raw function on top).
void wrap(lua_State* state, const char* key, const char* name)
{
    zx::lua::registry_get(state, key);
    // The stack goes from raw, chunk to chunk, raw; then to chunk, ctx, raw; then to chunk, ctx,
    // name, raw. The call consumes all four and leaves the wrapped function. Upvalue 2 is ctx only
    // while __index runs, so this cannot be called from elsewhere.
    lua_insert(state, -2);
    lua_pushvalue(state, lua_upvalueindex(2));
    lua_insert(state, -2);
    lua_pushstring(state, name);
    lua_insert(state, -2);
    lua_call(state, 3, 1);
}

// Copies upvalue 1 of the running __index closure into the new function, which is what lets self()
// work there. Functions pushed this way have no ctx upvalue.
void push_raw(lua_State* state, lua_CFunction function)
{
    lua_pushvalue(state, lua_upvalueindex(1));
    lua_pushcclosure(state, function, 1);
}

void push_raw_cure(lua_State* state)
{
    lua_pushvalue(state, lua_upvalueindex(1));
    lua_pushvalue(state, lua_upvalueindex(2));
    lua_pushcclosure(state, &raw_cure, 2);
}

// Pushes the method named by the key; runs inside __index (upvalues: modifier, ctx).
using method_maker_t = void (*)(lua_State*);

// Both the lookup table of __index and the source of the method names in modifier_field_names(),
// so a method added here is listed too. The string_view keys point at literals and stay valid.
const std::map<std::string_view, method_maker_t>& method_makers()
{
    static const std::map<std::string_view, method_maker_t> makers = {
        {"add_header_field", [](lua_State* s) { push_raw(s, &root_header_field<added_field_t>); }},
        {"change_header_field", [](lua_State* s) { push_raw(s, &root_header_field<changed_field_t>); }},
        {"insert_header_field", [](lua_State* s) { push_raw(s, &root_header_field<inserted_field_t>); }},
        {"part_add_header_field",
         [](lua_State* s) {
             push_raw(s, &part_header_field<added_field_t>);
             wrap(s, ks::lua::names::wrap_modifier, "part_add_header_field");
         }},
        {"part_change_header_field",
         [](lua_State* s) {
             push_raw(s, &part_header_field<changed_field_t>);
             wrap(s, ks::lua::names::wrap_modifier, "part_change_header_field");
         }},
        {"part_insert_header_field",
         [](lua_State* s) {
             push_raw(s, &part_header_field<inserted_field_t>);
             wrap(s, ks::lua::names::wrap_modifier, "part_insert_header_field");
         }},
        {"part_change_name",
         [](lua_State* s) {
             push_raw(s, &part_change_name);
             wrap(s, ks::lua::names::wrap_modifier, "part_change_name");
         }},
        {"repack",
         [](lua_State* s) {
             push_raw(s, &raw_repack);
             wrap(s, ks::lua::names::wrap_modifier, "repack");
         }},
        {"cure",
         [](lua_State* s) {
             push_raw_cure(s);
             wrap(s, ks::lua::names::wrap_cure, "cure");
         }},
        {"cure_or_repack",
         [](lua_State* s) {
             // The chunk's function is called with the raw cure and the raw repack and returns one
             // function combining them. That function is then wrapped like cure, not like repack.
             zx::lua::registry_get(s, ks::lua::names::cure_or_repack);
             push_raw_cure(s);
             push_raw(s, &raw_repack);
             lua_call(s, 2, 1);
             wrap(s, ks::lua::names::wrap_cure, "cure_or_repack");
         }},
        {"modifications",
         [](lua_State* s) {
             // Not passed through a wrapper chunk: the closure reads ctx from its own upvalue 2.
             lua_pushvalue(s, lua_upvalueindex(1));
             lua_pushvalue(s, lua_upvalueindex(2));
             lua_pushcclosure(s, &modifications, 2);
         }},
    };
    return makers;
}

// The four settings are answered first and without cache_field(), so a read here takes the
// modifier's current value. Methods are built from the makers. Other keys, including those that
// are not strings, give no value.
int index_unguarded(lua_State* state)
{
    if (lua_type(state, 2) != LUA_TSTRING)
        return 0;
    const std::string_view key = zx::lua::to_string_view(state, 2);
    modifier_t& modifier = self(state);
    if (key == "repack_archive_name") {
        zx::lua::push_string(state, modifier.repack_archive_name);
        return 1;
    }
    if (key == "repack_message") {
        push_optional(state, modifier.repack_message);
        return 1;
    }
    if (key == "repack_password") {
        push_optional(state, modifier.repack_password);
        return 1;
    }
    if (key == "templates_dir") {
        zx::lua::push_string(state, modifier.templates_dir);
        return 1;
    }
    const auto& makers = method_makers();
    const auto found = makers.find(key);
    if (found == makers.end())
        return 0;
    // Leaves table, key and method as the only three values on the stack when cache_field() runs.
    lua_settop(state, 2);
    found->second(state);
    zx::lua::cache_field(state);
    return 1;
}

int index(lua_State* state)
{
    return zx::lua::guarded(state, [&] { return index_unguarded(state); });
}

// Accepts only the four settings; another key stores nothing and raises no error. The value is
// checked after the name is known, so its type matters only for a real setting.
int newindex_unguarded(lua_State* state)
{
    using setter_t = void (*)(modifier_t&, std::string);
    static const std::map<std::string_view, setter_t> setters = {
        {"repack_archive_name", [](modifier_t& m, std::string v) { m.repack_archive_name = std::move(v); }},
        {"repack_message", [](modifier_t& m, std::string v) { m.repack_message = std::move(v); }},
        {"repack_password", [](modifier_t& m, std::string v) { m.repack_password = std::move(v); }},
        {"templates_dir", [](modifier_t& m, std::string v) { m.templates_dir = std::move(v); }},
    };
    if (lua_type(state, 2) != LUA_TSTRING)
        return 0;
    const auto found = setters.find(zx::lua::to_string_view(state, 2));
    if (found == setters.end())
        return 0;
    std::string value = zx::lua::check_string(state, 3);
    found->second(self(state), std::move(value));
    return 0;
}

int newindex(lua_State* state)
{
    return zx::lua::guarded(state, [&] { return newindex_unguarded(state); });
}

// Loads the chunk, runs it without arguments and stores its single return value, not the chunk
// itself, under key. A failure to load or to run becomes a std::runtime_error with Lua's message.
void run_chunk(lua_State* state, const char* name, const char* code, const char* key)
{
    if (zx::lua::load_chunk(state, name, code) != LUA_OK)
        throw std::runtime_error(zx::lua::error_text(state));
    if (lua_pcall(state, 0, 1, 0) != LUA_OK)
        throw std::runtime_error(zx::lua::error_text(state));
    zx::lua::registry_set(state, key);
}

// Without an index the record has two keys, name and value; with one it has three.
void push_field_record(lua_State* state, const std::optional<std::uint32_t>& index, const std::string& name,
                       const std::string& value)
{
    lua_createtable(state, 0, index ? 3 : 2);
    if (index) {
        lua_pushinteger(state, static_cast<lua_Integer>(*index));
        lua_setfield(state, -2, "index");
    }
    zx::lua::push_string(state, name);
    lua_setfield(state, -2, "name");
    zx::lua::push_string(state, value);
    lua_setfield(state, -2, "value");
}

}  // namespace

// The tree is built last and may throw. The destructor does not run then, and nothing has been
// charged yet.
modifier_t::modifier_t(std::string templates_dir, std::shared_ptr<mime_message_t> message)
    : templates_dir(std::move(templates_dir)), tree_(std::make_unique<action_tree_t>(std::move(message)))
{}

// Gives back whatever is still charged. A null main_ means that count() was never called. Normally
// runs from the userdata's __gc.
modifier_t::~modifier_t()
{
    if (main_ != nullptr)
        zx::lua::release_native_bytes(main_, counted_);
}

void modifier_t::count(lua_State* state, std::size_t bytes)
{
    // Looked up once through the registry. The state passed in may be a coroutine that is
    // collected before the modifier, so it must not be the one kept for the destructor.
    if (main_ == nullptr) {
        lua_rawgeti(state, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
        main_ = lua_tothread(state, -1);
        lua_pop(state, 1);
    }
    if (!zx::lua::charge_native_bytes(main_, bytes)) {
        lua_pushliteral(state, "not enough memory");
        lua_error(state);
    }
    // Added only after the charge went through, so that the destructor releases exactly what was
    // charged: counts of 100 and 50 followed by uncount(50) leave 100.
    counted_ += bytes;
}

// Must follow a successful count() of the same bytes: that is what makes main_ non-null and keeps
// the unsigned counted_ from wrapping.
void modifier_t::uncount(std::size_t bytes)
{
    zx::lua::release_native_bytes(main_, bytes);
    counted_ -= bytes;
}

std::unique_ptr<modifier_t::repacker_t> make_repacker(lua_State* state, modifier_t& modifier)
{
    // Static, so these fallbacks outlive any repacker that is handed them. They are used when the
    // registry holds no configuration or no strings.
    static const zx::KestradConfig no_config;
    static const template_strings_t no_strings;
    zx::lua::registry_get(state, ks::lua::names::kestrad_config);
    const auto* config = static_cast<const zx::KestradConfig*>(lua_touserdata(state, -1));
    lua_pop(state, 1);
    zx::lua::registry_get(state, ks::lua::names::template_strings);
    const auto* strings = static_cast<const template_strings_t*>(lua_touserdata(state, -1));
    lua_pop(state, 1);

    std::uint32_t reason = reason_custom;
    // A message set by the script makes the deduction needless; the reason is then reason_custom.
    if (!modifier.repack_message) {
        // Pushing the function moves the message object from -1 to -2. This works only because
        // both registry lookups above popped what they pushed.
        zx::lua::registry_get(state, ks::lua::names::deduce_repack_reason);
        lua_pushvalue(state, -2);  // the message object
        lua_call(state, 1, 1);
        if (lua_type(state, -1) == LUA_TSTRING) {
            const std::string_view kind = zx::lua::to_string_view(state, -1);
            // A kind other than the three known ones, or a result that is no string, leaves
            // reason_custom. The comparison comes before the pop because kind points into the Lua
            // string on the stack.
            reason = kind == "threat" ? reason_threat
                     : kind == "url"  ? reason_url
                     : kind == "spam" ? reason_spam
                                      : reason_custom;
        }
        lua_pop(state, 1);
    }
    auto repacker = std::make_unique<repacker_t>(config ? *config : no_config, strings ? *strings : no_strings,
                                                 modifier.templates_dir, reason, modifier.repack_message,
                                                 modifier.repack_archive_name, modifier.repack_password);
    // The action tree writes the archive with the new body.
    repacker->defer_archive();
    return repacker;
}

void push_modifier(lua_State* state, int ctx_index, std::string templates_dir, std::shared_ptr<mime_message_t> message)
{
    // Made absolute before anything is pushed: a relative -1 would otherwise point at the new
    // userdata instead of ctx.
    ctx_index = lua_absindex(state, ctx_index);
    // Built before anything is pushed, so a message that does not parse leaves no modifier behind.
    auto* raw = lua_newuserdata(state, sizeof(modifier_t));
    // The userdata has no metatable yet, so if the constructor throws, Lua frees the plain memory
    // without calling __gc on an object that was never built.
    try {
        new (raw) modifier_t(std::move(templates_dir), std::move(message));
    } catch (...) {
        lua_pop(state, 1);
        throw;
    }
    // Set only now that the object exists; from here on the collector destroys it.
    zx::lua::registry_get(state, ks::lua::names::modifier_metatable);
    lua_setmetatable(state, -2);  // U
    // T is the empty table scripts see, and it is its own metatable. Being empty, it sends first
    // reads and writes to the two closures below, which are stored with rawset to pass by those
    // same metamethods.
    lua_newtable(state);          // U, T
    lua_pushvalue(state, -1);
    lua_setmetatable(state, -2);
    lua_pushliteral(state, "__index");
    lua_pushvalue(state, -3);
    lua_pushvalue(state, ctx_index);
    lua_pushcclosure(state, &index, 2);
    lua_rawset(state, -3);
    lua_pushliteral(state, "__newindex");
    lua_pushvalue(state, -3);
    lua_pushcclosure(state, &newindex, 1);
    lua_rawset(state, -3);
    // Scripts get only T. The modifier stays alive through the upvalues of the closures stored in
    // it.
    lua_remove(state, -2);  // T
}

// What is absent leaves no key: an empty result pushes an empty table, and a list without entries
// is left out instead of being pushed empty.
void push_modifications(lua_State* state, const modifications_t& modifications)
{
    lua_newtable(state);
    if (modifications.new_body) {
        zx::lua::push_string(state, *modifications.new_body);
        lua_setfield(state, -2, "new_body");
    }
    const auto push_array = [&](const char* key, const auto& fields) {
        if (fields.empty())
            return;
        lua_createtable(state, static_cast<int>(fields.size()), 0);
        lua_Integer i = 0;
        for (const auto& field : fields) {
            // Added fields have no index member, so the choice has to be made at compile time.
            if constexpr (std::is_same_v<std::decay_t<decltype(field)>, added_field_t>)
                push_field_record(state, std::nullopt, field.name, field.value);
            else
                push_field_record(state, field.index, field.name, field.value);
            lua_rawseti(state, -2, ++i);
        }
        lua_setfield(state, -2, key);
    };
    push_array("added_fields", modifications.added_fields);
    push_array("changed_fields", modifications.changed_fields);
    push_array("inserted_fields", modifications.inserted_fields);
    if (modifications.applied_action) {
        lua_pushinteger(state, *modifications.applied_action);
        // Spelled with a leading "~", unlike the other keys; code reading the table back has to
        // use the same spelling.
        lua_setfield(state, -2, "~applied_action");
    }
}

// The metatable holds just __gc, since scripts work with the proxy table and not with the
// userdata. An exception from one of the chunks ends the set-up with the later ones not stored.
void init(lua_State* state)
{
    lua_createtable(state, 0, 1);
    lua_pushcfunction(state, &zx::lua::userdata_destructor<modifier_t>);
    lua_setfield(state, -2, "__gc");
    zx::lua::registry_set(state, ks::lua::names::modifier_metatable);
    run_chunk(state, "cure_or_repack", ks::lua::scripts::cure_or_repack, ks::lua::names::cure_or_repack);
    run_chunk(state, "wrap_modifier", ks::lua::scripts::wrap_modifier, ks::lua::names::wrap_modifier);
    run_chunk(state, "wrap_cure", ks::lua::scripts::wrap_cure, ks::lua::names::wrap_cure);
}

std::vector<std::string> modifier_field_names()
{
    // The settings are listed by hand, so a new one has to be added here as well as in
    // index_unguarded() and in the setters. The methods follow in the key order of the map.
    std::vector<std::string> names{"repack_archive_name", "repack_message", "repack_password", "templates_dir"};
    for (const auto& entry : method_makers())
        names.emplace_back(entry.first);
    return names;
}

}  // namespace ks::lua::kestrad::modifier
