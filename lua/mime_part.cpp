/*
 * Presents a message part to Lua as a table of closures over a lazily grown native tree.
 * push_mime_part fills the table with methods, and a field it lacks falls to mime_part_index,
 * which runs the matching getter from part_getters. The getters draw on mime_part_t, which makes
 * each child, header or body on first request and keeps it, so later readers share one object. The
 * methods find their part through an upvalue, so scripts call them without a self argument.
 * Iterators and search come from makers and functions held in the Lua registry.
 */
#include "lua/mime_part.hpp"

#include <gmime/gmime.h>

#include <fnmatch.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <functional>
#include <map>

#include "lua/hook_result.hpp"
#include "lua/zx/coroutine.hpp"
#include "lua/zx/limits.hpp"
#include "lua/zx/lua_api.hpp"
#include "lua/mime_body.hpp"
#include "lua/mime_header.hpp"
#include "lua/mime_message.hpp"
#include "lua/state_helpers.hpp"
#include "lua/names.hpp"

namespace ks::lua::kestrad {
namespace {

using part_ptr_t = std::shared_ptr<mime_part_t>;

// The reference is borrowed from the shared_ptr inside the userdata, so it is good only while that
// userdata lives. A wrong type or an empty pointer throws a C++ exception, so calls belong inside
// zx::lua::guarded.
mime_part_t& part_of(lua_State* state, int index)
{
    auto* holder = zx::lua::test_userdata<part_ptr_t>(state, index, names::mime_part_metatable);
    if (holder == nullptr || !*holder)
        throw std::runtime_error("Bad GObject");
    return **holder;
}

using part_getter_t = void (*)(lua_State*, mime_part_t&);

// Each getter must leave exactly one value on the stack, nil included, because mime_part_index
// returns one result. The transparent comparator lets a string_view key be looked up without
// building a std::string.
const std::map<std::string, part_getter_t, std::less<>>& part_getters()
{
    static const std::map<std::string, part_getter_t, std::less<>> getters = {
        {"body",
         [](lua_State* state, mime_part_t& part) {
             if (auto body = part.body())
                 push_mime_body(state, std::move(body));
             else
                 lua_pushnil(state);
         }},
        {"header", [](lua_State* state, mime_part_t& part) { push_mime_header(state, part.header()); }},
        {"part",
         [](lua_State* state, mime_part_t& part) {
             // Reading this field makes every direct child, though not their headers or bodies.
             // Lua counts from 1 and child() from 0, so part[1] is child(0).
             const std::size_t count = part.child_count();
             lua_createtable(state, static_cast<int>(count), 0);
             for (std::size_t i = 0; i < count; ++i) {
                 push_mime_part(state, part.child(i));
                 lua_rawseti(state, -2, static_cast<lua_Integer>(i + 1));
             }
         }},
        {"name",
         [](lua_State* state, mime_part_t& part) {
             // Scripts can tell two cases apart: nil means the part is neither attachment nor
             // inline, while an empty string means it is one but carries no file name.
             if (!ks::gmime::is_attachment_or_inline(part.as_object())) {
                 lua_pushnil(state);
                 return;
             }
             const auto name = ks::gmime::file_name(part.as_object());
             if (name)
                 zx::lua::push_string(state, name->data(), name->size());
             else
                 lua_pushliteral(state, "");
         }},
        {"content_type", [](lua_State* state, mime_part_t& part) { push_content_type(state, part.as_object()); }},
        {"content_disposition",
         [](lua_State* state, mime_part_t& part) { push_content_disposition(state, part.as_object()); }},
        {"content_id", [](lua_State* state, mime_part_t& part) { push_content_id(state, part.as_object()); }},
    };
    return getters;
}

int mime_part_index(lua_State* state)
{
    // Tests for a real string, since lua_isstring would accept numbers too. A numeric or unknown
    // key returns no value, which the script reads as nil.
    if (lua_type(state, 2) != LUA_TSTRING)
        return 0;
    lua_settop(state, 2);
    const auto& getters = part_getters();
    const auto found = getters.find(zx::lua::to_string_view(state, 2));
    if (found == getters.end())
        return 0;
    return zx::lua::guarded(state, [&] {
        // The getter's value ends up on top, above the table at 1 and the key at 2, which is the
        // layout cache_field is called with.
        found->second(state, part_of(state, lua_upvalueindex(1)));
        zx::lua::cache_field(state);
        return 1;
    });
}

// A decimal 32-bit integer with an optional sign, the whole component.
std::optional<std::int32_t> read_index(std::string_view text)
{
    // std::from_chars takes a minus but no plus, so the plus is stripped here, and "+-5" is
    // refused before it could pass as -5. "+7" gives 7, while "+", "7x" and "2147483648" give
    // nothing.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-')
            return std::nullopt;
    }
    if (text.empty())
        return std::nullopt;
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

int part_at(lua_State* state)
{
    luaL_checktype(state, 1, LUA_TSTRING);
    lua_settop(state, 1);
    const std::string_view path = zx::lua::to_string_view(state, 1);  // argument 1 stays on the stack
    lua_pushvalue(state, lua_upvalueindex(1));                          // the view of this part
    // Each step reads the "part" list of the current object and takes the entry at the index, so
    // "/2/" ends at part[2]. A malformed index, a missing list or an absent entry ends the walk
    // with nil. A path without components returns this part itself.
    for (const auto component : path_components_t(path)) {
        const auto index = read_index(component);
        if (!index || lua_getfield(state, -1, "part") == LUA_TNIL || lua_geti(state, -1, *index) == LUA_TNIL) {
            lua_pushnil(state);
            return 1;
        }
        // The stack holds path, current, list, entry. The entry takes the place of current and the
        // list is popped, so depth stays constant however long the path is.
        lua_replace(state, -3);
        lua_pop(state, 1);
    }
    return 1;
}

int part_search(lua_State* state)
{
    lua_settop(state, 1);
    zx::lua::registry_get(state, names::search_part);
    // The function moves below the script's argument, giving the call order argument, then part. A
    // missing argument was already padded to nil by lua_settop. The continuation lets the search
    // yield.
    lua_insert(state, 1);
    lua_pushvalue(state, lua_upvalueindex(1));
    lua_callk(state, 2, 1, 0, &zx::lua::return_continuation);
    return 1;
}

// Pushes the iterator made by the maker under key for the view in upvalue 1,
// the filter (argument 1, or an empty table) and an optional predicate.
void push_iterator(lua_State* state, const char* key, lua_CFunction predicate, const char* predicate_field)
{
    // Only an absent argument becomes an empty table; an explicit nil is passed on to the maker as
    // nil. Either way the filter sits at index 1 for the pushes below.
    if (lua_isnone(state, 1))
        lua_newtable(state);
    else
        lua_settop(state, 1);
    zx::lua::registry_get(state, key);
    lua_pushvalue(state, lua_upvalueindex(1));
    lua_pushvalue(state, 1);
    int args = 2;
    if (predicate != nullptr) {
        lua_pushstring(state, predicate_field);
        lua_pushcclosure(state, predicate, 1);
        ++args;
    }
    lua_call(state, args, 1);
}

// The predicate of leaf_parts, text_parts and attachments: part.<field>().
int method_predicate(lua_State* state)
{
    lua_settop(state, 1);
    ks::lua::kestrad::unconst(state);
    if (lua_type(state, 1) != LUA_TTABLE) {
        lua_pushboolean(state, 0);
        return 1;
    }
    // The upvalue holds the method name that push_iterator stored with the predicate. The method
    // is called with no arguments because it carries its own part. A candidate that is not a
    // table, or lacks the method, counts as no match.
    lua_pushvalue(state, lua_upvalueindex(1));
    lua_gettable(state, 1);
    if (lua_type(state, -1) != LUA_TFUNCTION) {
        lua_pushboolean(state, 0);
        return 1;
    }
    lua_call(state, 0, 1);
    return 1;
}

// With the registry key as a template argument, each instantiation is its own lua_CFunction,
// leaving the single upvalue free for the view.
template <const char* key>
int iterator_method(lua_State* state)
{
    push_iterator(state, key, nullptr, nullptr);
    return 1;
}

template <const char* field>
int filtered_parts_method(lua_State* state)
{
    push_iterator(state, names::make_parts_iterator, &method_predicate, field);
    return 1;
}

int has_continuation(lua_State* state, int, std::intptr_t)
{
    lua_pushboolean(state, !lua_isnil(state, -1));
    return 1;
}

// Makes a fresh iterator and calls it once, so the answer is true when a first item exists and the
// rest are never visited. If the iterator yields, Lua resumes in has_continuation; if it returns
// normally, the last line calls the same function directly, so both routes give the same result.
template <const char* key>
int has_method(lua_State* state)
{
    push_iterator(state, key, nullptr, nullptr);
    lua_callk(state, 0, 1, 0, &has_continuation);
    return has_continuation(state, LUA_OK, 0);
}

template <bool (*test)(GMimeObject*)>
int object_test(lua_State* state)
{
    return zx::lua::guarded(state, [state] {
        lua_pushboolean(state, test(part_of(state, lua_upvalueindex(1)).as_object()));
        return 1;
    });
}

// A string literal cannot be a template argument, so the names need arrays of their own. They must
// match the method names set in push_mime_part, or method_predicate finds no function and rejects
// every part.
constexpr char is_leaf_name[] = "is_leaf";
constexpr char is_text_name[] = "is_text";
constexpr char is_attachment_name[] = "is_attachment";

}  // namespace

// The child slots are sized once and start empty. The clamp to 0 matters because a negative count
// cast to size_t would ask for a huge vector.
mime_part_t::mime_part_t(GMimeObject* object, std::string path, factory_ptr_t cache_factory)
    : object_(ks::gmime::ref_t<GMimeObject>::share(object)),
      children_(static_cast<std::size_t>(std::max(0, ks::gmime::part_count(object)))),
      path_(std::make_shared<const std::string>(std::move(path))),
      cache_factory_(std::move(cache_factory))
{}

mime_part_t::~mime_part_t() = default;

std::shared_ptr<mime_part_t> mime_part_t::child(std::size_t i)
{
    if (i >= children_.size())
        return {};
    // The child's path extends this one with its number from 1 and a closing slash: child(1) of
    // "/" is "/2/", and child(0) of that is "/2/1/". The parent's path must therefore end in a
    // slash.
    if (!children_[i])
        children_[i] = std::make_shared<mime_part_t>(ks::gmime::get_part(object_.get(), static_cast<int>(i)),
                                                     *path_ + std::to_string(i + 1) + "/", cache_factory_);
    return children_[i];
}

// Never makes a child: an empty result means either out of range or not requested so far.
std::shared_ptr<mime_part_t> mime_part_t::existing_child(std::size_t i) const
{
    return i < children_.size() ? children_[i] : std::shared_ptr<mime_part_t>();
}

std::shared_ptr<mime_header_t> mime_part_t::header()
{
    if (!header_)
        header_ = std::make_shared<mime_header_t>(object_.get(), path_);
    return header_;
}

std::shared_ptr<mime_body_t> mime_part_t::body()
{
    if (body_)
        return body_;
    // A missing body is not remembered, so a part without content is tested again on each call.
    GMimeObject* leaf = ks::gmime::top_part(object_.get());
    if (!ks::gmime::has_content(leaf))
        return {};
    body_ = std::make_shared<mime_body_t>(leaf, path_, cache_factory_);
    return body_;
}

void push_mime_part(lua_State* state, std::shared_ptr<mime_part_t> part)
{
    // Sized for the 19 fields set below, so that filling it never rehashes.
    lua_createtable(state, 0, 19);  // T
    // As its own metatable, T consults __index only for keys it does not hold, so methods are
    // found directly and mime_part_index sees just the others.
    lua_pushvalue(state, -1);
    lua_setmetatable(state, -2);
    lua_pushvalue(state, -1);
    zx::lua::make_const(state);                                                             // T, V
    zx::lua::new_userdata<part_ptr_t>(state, names::mime_part_metatable, std::move(part));  // T, V, U

    // U is never stored as a field; the closures that capture it keep the native part alive after
    // the stack is popped. With the closure on top, T is at -4.
    const auto set = [state](lua_CFunction function, int upvalue_index, const char* name) {
        lua_pushvalue(state, upvalue_index);
        lua_pushcclosure(state, function, 1);
        lua_setfield(state, -4, name);
    };
    const int t = lua_absindex(state, -3), v = lua_absindex(state, -2), u = lua_absindex(state, -1);
    set(&part_at, v, "part_at");
    set(&part_search, t, "search");
    set(&iterator_method<names::make_files_iterator>, v, "files");
    set(&iterator_method<names::make_parts_iterator>, v, "parts");
    set(&iterator_method<names::make_scan_reports_iterator>, v, "scan_reports");
    set(&iterator_method<names::make_threats_iterator>, v, "threats");
    set(&iterator_method<names::make_urls_iterator>, v, "urls");
    set(&object_test<&ks::gmime::is_attachment_or_inline>, u, "is_attachment");
    set(&object_test<&ks::gmime::is_leaf>, u, "is_leaf");
    set(&object_test<&ks::gmime::is_text>, u, "is_text");
    set(&filtered_parts_method<is_attachment_name>, v, "attachments");
    set(&filtered_parts_method<is_text_name>, v, "text_parts");
    set(&filtered_parts_method<is_leaf_name>, v, "leaf_parts");
    set(&has_method<names::make_files_iterator>, v, "has_file");
    set(&has_method<names::make_parts_iterator>, v, "has_part");
    set(&has_method<names::make_scan_reports_iterator>, v, "has_scan_report");
    set(&has_method<names::make_threats_iterator>, v, "has_threat");
    set(&has_method<names::make_urls_iterator>, v, "has_url");
    set(&mime_part_index, u, "__index");
    lua_pop(state, 2);  // T
}

int fnmatch(lua_State* state)
{
    // Non-string arguments are converted first, so nil is matched as the text "nil". The limit is
    // checked by division, which avoids overflow in the product of both sizes, and an empty text
    // is excluded before dividing.
    std::size_t pattern_size = 0, text_size = 0;
    const char* pattern = luaL_tolstring(state, 1, &pattern_size);
    const char* text = luaL_tolstring(state, 2, &text_size);
    // A star tries every place of the text for what follows it.
    if (std::memchr(pattern, '*', pattern_size) != nullptr && text_size != 0 &&
        pattern_size > zx::lua::limits::glob_work / text_size)
        return luaL_error(state, "a pattern of %d bytes is too long to match against a text of %d bytes",
                          static_cast<int>(std::min<std::size_t>(pattern_size, INT_MAX)),
                          static_cast<int>(std::min<std::size_t>(text_size, INT_MAX)));
    // The leading :: reaches the C library function, which this function's own name would
    // otherwise hide.
    lua_pushboolean(state, ::fnmatch(pattern, text, FNM_CASEFOLD) != FNM_NOMATCH);
    return 1;
}

// Taken from the getter table, so a new getter is listed without further work. The names come out
// in sorted order, and methods such as part_at are not among them.
std::vector<std::string> part_field_names()
{
    std::vector<std::string> names;
    for (const auto& entry : part_getters())
        names.emplace_back(entry.first);
    return names;
}

}  // namespace ks::lua::kestrad
