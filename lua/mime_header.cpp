/*
 * Turns a part's header fields into a Lua table H with the array field and the functions value and
 * search. mime_header_t first settles the order of the fields, then push_mime_header copies names
 * and values into Lua strings. The finished table does not need the GMime objects; only the part's
 * path is kept, for Subject fields. URLs of a Subject are found when a script first reads them.
 */
#include "lua/mime_header.hpp"

#include <strings.h>

#include "lua/url_object.hpp"

#include <gmime/gmime.h>

#include <locale>
#include <stdexcept>

#include "lua/names.hpp"
#include "lua/zx/coroutine.hpp"
#include "lua/zx/lua_api.hpp"

namespace ks::lua::kestrad {
namespace {

// The list is borrowed from the object, so a reference is added here for adopt to take over.
// Without it the wrapper would release a reference it never owned.
GMimeHeaderList* shared_list(GMimeObject* object)
{
    GMimeHeaderList* list = ks::gmime::get_header_list(object);
    g_object_ref(list);
    return list;
}

// The value is a table that is its own metatable, so scripts can use it like a string. __tostring
// carries the decoded text as its upvalue, while __concat carries the table itself.
void push_header_value(lua_State* state, GMimeHeader* header)
{
    const std::string_view raw = ks::gmime::raw_value(header);
    const std::string decoded = ks::gmime::decode_header_value(raw);
    lua_createtable(state, 0, 4);
    zx::lua::push_string(state, raw.data(), raw.size());
    lua_setfield(state, -2, "raw");
    zx::lua::push_string(state, decoded);
    lua_setfield(state, -2, "decoded");
    zx::lua::push_string(state, decoded);
    lua_pushcclosure(state, &zx::lua::tostring_metamethod, 1);
    lua_setfield(state, -2, "__tostring");
    lua_pushvalue(state, -1);
    lua_pushcclosure(state, &zx::lua::concat_metamethod, 1);
    lua_setfield(state, -2, "__concat");
    lua_pushvalue(state, -1);
    lua_setmetatable(state, -2);
}

// Header names match whatever their case. Lengths are compared first, so the loop can index both
// views with one counter.
bool same_name(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ctype.toupper(a[i]) != ctype.toupper(b[i]))
            return false;
    return true;
}

// value(name): the value object of the first field of that name, or nil.
int header_value_by_name(lua_State* state)
{
    const std::string wanted = zx::lua::check_string(state, 1);
    lua_settop(state, 1);
    const int fields = lua_upvalueindex(1);
    // luaL_len and lua_geti honour metamethods, which matters because the upvalue is the view made
    // by make_const and not the plain array.
    const lua_Integer count = luaL_len(state, fields);
    for (lua_Integer k = 1; k <= count; ++k) {
        lua_geti(state, fields, k);
        lua_getfield(state, -1, "name");
        const bool match = lua_type(state, -1) == LUA_TSTRING && same_name(zx::lua::to_string_view(state, -1), wanted);
        lua_pop(state, 1);
        // Fields are tried in array order, so of several with one name the first wins. Without a
        // match the field is popped, which keeps the stack level from one turn to the next.
        if (match) {
            lua_getfield(state, -1, "value");
            return 1;
        }
        lua_pop(state, 1);
    }
    lua_pushnil(state);
    return 1;
}

int header_search(lua_State* state)
{
    lua_settop(state, 1);
    zx::lua::registry_get(state, names::search_header);
    // Puts the function below the pattern; with H pushed next, the call is search_header(pattern,
    // H).
    lua_insert(state, 1);
    lua_pushvalue(state, lua_upvalueindex(1));
    // The continuation lets the search yield: after a resume Lua goes on in return_continuation,
    // and the return below serves only a call that did not yield.
    lua_callk(state, 2, 1, 0, &zx::lua::return_continuation);
    return 1;
}

}  // namespace

mime_header_t::mime_header_t(GMimeObject* object, std::shared_ptr<const std::string> path)
    : list_(ks::gmime::ref_t<GMimeHeaderList>::adopt(shared_list(object))), path_(std::move(path))
{
    // For other parts body_list_ stays empty, which is how count and at know to read list_
    // directly.
    if (!ks::gmime::is_message(object))
        return;
    GMimeObject* top = g_mime_message_get_mime_part(GMIME_MESSAGE(object));
    if (top == nullptr)
        throw std::runtime_error("Bad GObject");
    body_list_ = ks::gmime::ref_t<GMimeHeaderList>::adopt(shared_list(top));
    // GMime files a message's Content-* fields under its top-level part; the
    // offsets put every field back where it was received.
    GMimeHeaderList* own = list_.get();
    GMimeHeaderList* body = body_list_->get();
    const int own_count = g_mime_header_list_get_count(own);
    const int body_count = g_mime_header_list_get_count(body);
    int i = 0, j = 0;
    while (i < own_count && j < body_count) {
        GMimeHeader* a = g_mime_header_list_get_header_at(own, i);
        GMimeHeader* b = g_mime_header_list_get_header_at(body, j);
        // Own fields at offsets 0, 40 and 120 and a body field at 80 merge to 0, 40, 80, 120. On
        // equal offsets the top-level part's field goes first.
        if (g_mime_header_get_offset(a) >= g_mime_header_get_offset(b)) {
            merged_.push_back(b);
            ++j;
        } else {
            merged_.push_back(a);
            ++i;
        }
    }
    // At most one of these two loops has anything left to add. The pointers in merged_ are
    // borrowed from the two lists, which the members keep alive, and the order is fixed once here.
    for (; i < own_count; ++i)
        merged_.push_back(g_mime_header_list_get_header_at(own, i));
    for (; j < body_count; ++j)
        merged_.push_back(g_mime_header_list_get_header_at(body, j));
}

mime_header_t::~mime_header_t() = default;

std::size_t mime_header_t::count() const
{
    if (body_list_)
        return merged_.size();
    // A negative count is raised to 0 first, as the cast would turn it into a huge size.
    return static_cast<std::size_t>(std::max(0, g_mime_header_list_get_count(list_.get())));
}

GMimeHeader* mime_header_t::at(std::size_t i) const
{
    GMimeHeader* header = nullptr;
    if (body_list_)
        header = i < merged_.size() ? merged_[i] : nullptr;
    else
        header = g_mime_header_list_get_header_at(list_.get(), static_cast<int>(i));
    if (header == nullptr)
        throw std::runtime_error("header out of range");
    return header;
}

namespace {

using path_ptr_t = std::shared_ptr<const std::string>;

// __index of a Subject field: only "url", the URLs of its decoded value.
int subject_field_index(lua_State* state)
{
    // Returning no values reads as nil in the script. The name and value fields are present in the
    // table itself and do not come here.
    if (lua_type(state, 2) != LUA_TSTRING || zx::lua::to_string_view(state, 2) != "url")
        return 0;
    lua_settop(state, 2);
    return zx::lua::guarded(state, [&] {
        lua_getfield(state, 1, "value");
        lua_getfield(state, -1, "decoded");
        std::string text = lua_type(state, -1) == LUA_TSTRING ? zx::lua::to_string(state, -1) : std::string();
        // Removes value and decoded, so that cache_field later finds (field, key, list) and stores
        // the list in the field.
        lua_pop(state, 2);
        const auto* owner = static_cast<path_ptr_t*>(lua_touserdata(state, lua_upvalueindex(1)));
        push_url_list(state, std::move(text), owner ? *owner : path_ptr_t(), true, {});
        zx::lua::cache_field(state);
        return 1;
    });
}

// Runs only the destructor, which gives up the reference to the path; the memory belongs to Lua.
int path_holder_gc(lua_State* state)
{
    if (auto* holder = static_cast<path_ptr_t*>(lua_touserdata(state, 1)))
        holder->~path_ptr_t();
    return 0;
}

}  // namespace

void push_mime_header(lua_State* state, std::shared_ptr<mime_header_t> header)
{
    const std::size_t count = header->count();
    lua_createtable(state, 0, 3);                        // H
    lua_createtable(state, static_cast<int>(count), 0);  // H, F
    for (std::size_t i = 0; i < count; ++i) {
        GMimeHeader* field = header->at(i);
        const char* name = g_mime_header_get_name(field);
        lua_createtable(state, 0, 2);
        lua_pushstring(state, name ? name : "");
        lua_setfield(state, -2, "name");
        push_header_value(state, field);
        lua_setfield(state, -2, "value");
        // Matched in any case and for each Subject field, repeated ones too. The field becomes its
        // own metatable so that url can be computed on demand.
        if (name != nullptr && strcasecmp(name, "Subject") == 0) {
            lua_pushvalue(state, -1);
            lua_setmetatable(state, -2);
            // The shared_ptr is built inside Lua's memory, so it needs a __gc to be destroyed.
            // That entry is set before lua_setmetatable, because Lua marks an object for
            // finalization at that call.
            new (lua_newuserdata(state, sizeof(path_ptr_t))) path_ptr_t(header->path());
            lua_createtable(state, 0, 1);
            lua_pushcfunction(state, &path_holder_gc);
            lua_setfield(state, -2, "__gc");
            lua_setmetatable(state, -2);
            // Moves the holder from the stack into the closure, so the path lives as long as the
            // field's __index.
            lua_pushcclosure(state, &subject_field_index, 1);
            lua_setfield(state, -2, "__index");
        }
        // Lua arrays start at 1: header 0 becomes F[1].
        lua_rawseti(state, -2, static_cast<lua_Integer>(i + 1));
    }
    lua_pushvalue(state, -1);
    zx::lua::make_const(state);  // H, F, view of F
    // The closure takes the view off the stack, leaving (H, F, closure), hence -3 for H. Scripts
    // get F itself as H.field, while value reads through the view.
    lua_pushcclosure(state, &header_value_by_name, 1);
    lua_setfield(state, -3, "value");
    lua_setfield(state, -2, "field");  // H
    lua_pushvalue(state, -1);
    lua_pushcclosure(state, &header_search, 1);
    lua_setfield(state, -2, "search");
}

}  // namespace ks::lua::kestrad
