#include "lua/mime_body.hpp"

#include <gmime/gmime.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <functional>
#include <map>
#include <memory>

#include "foundation/log_escape.hpp"
#include "foundation/log.hpp"
#include "foundation/make_error.hpp"
#include "lua/lua_api.hpp"
#include "lua/mime_readers.hpp"
#include "lua/regex.hpp"

namespace ks::lua::kestrad {
namespace {

using body_ptr_t = std::shared_ptr<mime_body_t>;

mime_body_t& body_of(lua_State* state) {
    auto* holder = zx::lua::test_userdata<body_ptr_t>(state, lua_upvalueindex(1), names::mime_body_metatable);
    if (holder == nullptr || !*holder)
        throw std::runtime_error("Bad GObject");
    return **holder;
}

// Getters run with the stack (B, key) and push one value; cached ones store it.
void raw_getter(lua_State* state, mime_body_t& body) {
    auto reader = make_raw_part_reader(body.as_object());
    push_reader_contents(state, *reader);
}

void decoded_getter(lua_State* state, mime_body_t& body) {
    auto reader = make_decoded_part_reader(body.as_object());
    push_reader_contents(state, *reader);
}

void text_getter(lua_State* state, mime_body_t& body) {
    if (!ks::gmime::is_text_part(body.as_object()) || body.text_failed()) {
        lua_pushnil(state);
        return;
    }
    const int top = lua_gettop(state);
    try {
        auto reader = make_text_part_reader(body.as_object());
        push_reader_contents(state, *reader);
    } catch (const std::exception& error) {
        // Unknown charsets and invalid sequences: no text, now and later.
        if (zx::util::get_log_level() <= zx::util::log_level_t::info)
            zx::util::log(zx::util::log_level_t::info,
                          ks::util::log_escape(body.display_name()) + ": " + ks::util::log_escape(error.what()));
        lua_settop(state, top);
        body.set_text_failed();
        lua_pushnil(state);
        return;
    }
    zx::lua::cache_field(state);
}

[[noreturn]] void raise_openssl(lua_State* state) {
    const std::string text = ks::util::openssl_category().message(static_cast<int>(ERR_get_error()));
    zx::lua::push_string(state, text);
    lua_error(state);
    std::abort();  // lua_error does not return
}

template <const EVP_MD* (*algorithm)()>
void digest_getter(lua_State* state, mime_body_t& body) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit(context.get(), algorithm()) != 1)
        raise_openssl(state);
    auto reader = make_decoded_part_reader(body.as_object());
    char piece[1024];
    for (;;) {
        const std::size_t got = reader->read(piece, sizeof piece);
        if (got == 0)
            break;
        if (EVP_DigestUpdate(context.get(), piece, got) != 1)
            raise_openssl(state);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal(context.get(), digest, &size) != 1)
        raise_openssl(state);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 15]);
    }
    zx::lua::push_string(state, text);
    zx::lua::cache_field(state);
}

using body_getter_t = void (*)(lua_State*, mime_body_t&);

const std::map<std::string, body_getter_t, std::less<>>& body_getters() {
    static const std::map<std::string, body_getter_t, std::less<>> getters = {
        {"raw", &raw_getter},
        {"decoded", &decoded_getter},
        {"text", &text_getter},
        {"md5", &digest_getter<&EVP_md5>},
        {"sha1", &digest_getter<&EVP_sha1>},
        {"sha256", &digest_getter<&EVP_sha256>},
    };
    return getters;
}

int mime_body_index(lua_State* state) {
    if (lua_type(state, 2) != LUA_TSTRING) {
        lua_pushnil(state);
        return 1;
    }
    lua_settop(state, 2);
    const auto& getters = body_getters();
    const auto found = getters.find(zx::lua::to_string_view(state, 2));
    if (found == getters.end()) {
        lua_pushnil(state);
        return 1;
    }
    return zx::lua::guarded(state, [&] {
        found->second(state, body_of(state));
        return 1;
    });
}

// body.search(patterns): zarnex.regex.search over the text, ignoring case.
int body_search(lua_State* state) {
    lua_settop(state, 1);
    lua_getfield(state, lua_upvalueindex(1), "text");
    if (lua_type(state, -1) != LUA_TSTRING) {
        lua_pushboolean(state, 0);
        return 1;
    }
    lua_pushcfunction(state, &zx::lua::regex::search);
    lua_pushvalue(state, 1);
    lua_pushvalue(state, -3);
    lua_pushinteger(state, 1);
    lua_call(state, 3, 1);
    return 1;
}

}  // namespace

mime_body_t::mime_body_t(GMimeObject* object, std::shared_ptr<const std::string> path, factory_ptr_t cache_factory)
    : object_(ks::gmime::ref_t<GMimeObject>::share(object)), path_(std::move(path)), cache_factory_(std::move(cache_factory)) {
    const auto name = ks::gmime::file_name(object);
    display_name_ = name && !name->empty() ? std::string(*name) : *path_;
}

mime_body_t::~mime_body_t() = default;

void push_mime_body(lua_State* state, std::shared_ptr<mime_body_t> body) {
    lua_createtable(state, 0, 3);
    lua_pushvalue(state, -1);
    lua_setmetatable(state, -2);
    lua_pushvalue(state, -1);
    lua_pushcclosure(state, &body_search, 1);
    lua_setfield(state, -2, "search");
    zx::lua::new_userdata<body_ptr_t>(state, names::mime_body_metatable, std::move(body));
    lua_pushcclosure(state, &mime_body_index, 1);
    lua_setfield(state, -2, "__index");
}

}  // namespace ks::lua::kestrad
