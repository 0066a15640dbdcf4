/*
 * Gives scripts a body as a Lua table B whose fields are computed when first asked for.
 * push_mime_body makes B its own metatable, so a missing field reaches mime_body_index, which
 * picks a getter by name or hands an asynchronous field to pending_field. Cached getters store
 * their value in B, and later reads then find it without a call. Scans, cures and analyses live in
 * the shared mime_body_t, so readers of one body share one operation and its outcome.
 */
#include "lua/mime_body.hpp"

#include <gmime/gmime.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <functional>
#include <map>
#include <memory>

#include "foundation/log_escape.hpp"
#include "foundation/zx/log.hpp"
#include "foundation/make_error.hpp"
#include "foundation/zx/error.hpp"
#include "lua/zx/coroutine.hpp"
#include "lua/zx/limits.hpp"
#include "lua/hook_result.hpp"
#include "lua/zx/lua_api.hpp"
#include "lua/mime_readers.hpp"
#include "lua/pending_field.hpp"
#include "lua/zx/regex.hpp"
#include "lua/reports.hpp"
#include "lua/url_object.hpp"
#include "lua/names.hpp"
#include "scan_report.pb.h"

#include <sstream>

namespace ks::lua::kestrad {
namespace {

using body_ptr_t = std::shared_ptr<mime_body_t>;

// Works only inside a closure whose first upvalue is the body userdata, as mime_body_index has;
// body_search carries the table B there instead. A wrong or empty holder throws a C++ exception,
// so callers need a frame that handles it.
mime_body_t& body_of(lua_State* state)
{
    auto* holder = zx::lua::test_userdata<body_ptr_t>(state, lua_upvalueindex(1), names::mime_body_metatable);
    if (holder == nullptr || !*holder)
        throw std::runtime_error("Bad GObject");
    return **holder;
}

// Getters run with the stack (B, key) and push one value; cached ones store it.
void raw_getter(lua_State* state, mime_body_t& body)
{
    // The value is not cached: each read of the field goes through the part again and builds a new
    // string. The same holds for decoded_getter.
    auto reader = make_raw_part_reader(body.as_object());
    push_reader_contents(state, *reader, content_size(body.as_object()));
}

void decoded_getter(lua_State* state, mime_body_t& body)
{
    auto reader = make_decoded_part_reader(body.as_object());
    push_reader_contents(state, *reader, content_size(body.as_object()));
}

void text_getter(lua_State* state, mime_body_t& body)
{
    // The failure flag is needed because a Lua table cannot hold nil: without it each read of the
    // field would run the failing conversion again.
    if (!ks::gmime::is_text(body.as_object()) || body.text_failed()) {
        lua_pushnil(state);
        return;
    }
    const int top = lua_gettop(state);
    try {
        auto reader = make_text_part_reader(body.as_object());
        push_reader_contents(state, *reader, content_size(body.as_object()));
    } catch (const std::exception& error) {
        // A converter that fails (charsets never do: they are read
        // leniently): no text, now and later.
        if (zx::util::get_log_level() <= zx::util::log_level_t::info)
            zx::util::log(zx::util::log_level_t::info,
                          ks::util::log_escape(body.display_name()) + ": " + ks::util::log_escape(error.what()));
        // Drops whatever the failed read left on the stack, so that nil is the one value above (B,
        // key).
        lua_settop(state, top);
        body.set_text_failed();
        lua_pushnil(state);
        return;
    }
    zx::lua::cache_field(state);
}

[[noreturn]] void raise_openssl(lua_State* state)
{
    // Takes the oldest entry off OpenSSL's error queue and uses its text as the Lua error value.
    const std::string text = ks::util::openssl_category().message(static_cast<int>(ERR_get_error()));
    zx::lua::push_string(state, text);
    lua_error(state);
    std::abort();  // lua_error does not return
}

// Hashes the decoded content in pieces of up to 1024 bytes, so memory use does not grow with the
// part. The algorithm is a template argument, which gives each digest a plain function pointer for
// the getter table.
template <const EVP_MD* (*algorithm)()>
void digest_getter(lua_State* state, mime_body_t& body)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit(context.get(), algorithm()) != 1)
        raise_openssl(state);
    auto reader = make_decoded_part_reader(body.as_object());
    char piece[1024];
    // A message has no size bound and nothing here allocates: the run limit
    // is looked at as the hash goes.
    std::size_t unchecked = 0;
    for (;;) {
        const std::size_t got = reader->read(piece, sizeof piece);
        if (got == 0)
            break;
        if (EVP_DigestUpdate(context.get(), piece, got) != 1)
            raise_openssl(state);
        unchecked += got;
        // The clock is looked at once per library_step_bytes hashed, not once per piece, and the
        // count then starts again from zero.
        if (unchecked >= zx::lua::limits::library_step_bytes) {
            unchecked = 0;
            if (zx::lua::run_time_exceeded())
                zx::lua::raise_run_time_error(state);
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal(context.get(), digest, &size) != 1)
        raise_openssl(state);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        // Each byte becomes two digits, high half first: 0xA7 gives 10 and 7, so "a7". A 32-byte
        // SHA-256 digest becomes 64 characters.
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 15]);
    }
    zx::lua::push_string(state, text);
    zx::lua::cache_field(state);
}

// With (B, key): the URLs of the text; an empty array without text.
void url_getter(lua_State* state, mime_body_t& body)
{
    // An ordinary field read, not a raw one, so that __index computes and caches the text if no
    // one has asked for it yet. It is popped again before the list is pushed, which leaves (B,
    // key, list) for cache_field.
    lua_getfield(state, 1, "text");
    if (lua_type(state, -1) != LUA_TSTRING) {
        lua_pop(state, 1);
        lua_newtable(state);
    } else {
        std::string text = zx::lua::to_string(state, -1);
        lua_pop(state, 1);
        const char* subtype = nullptr;
        if (GMimeContentType* type = g_mime_object_get_content_type(body.as_object()))
            subtype = g_mime_content_type_get_media_subtype(type);
        push_url_list(state, std::move(text), body.path(), false, subtype ? subtype : "");
    }
    zx::lua::cache_field(state);
}

using zx::util::log_level_t;

// The steps pending_field needs for the scan_report field: find the body, start the scan, tell
// whether it has finished, and push its outcome.
struct scan_report_field_t {
    static mime_body_t& owner(lua_State* state) { return body_of(state); }

    static bool start(lua_State* state, mime_body_t& body, std::function<void()> handler)
    {
        if (log_admits(log_level_t::info))
            zx::util::log(log_level_t::info, "Scan " + ks::util::log_escape(body.display_name()));
        body.start_scan(state, std::move(handler));
        return true;
    }

    static bool done(const mime_body_t& body) { return body.scan_done(); }

    static void push(lua_State* state, mime_body_t& body)
    {
        // The error is looked at before the report. It stays in the body, so each later read of
        // scan_report logs and raises it again instead of starting a new scan.
        if (const auto error = body.scan_error()) {
            if (log_admits(log_level_t::error))
                zx::util::log(log_level_t::error, "Scan " + ks::util::log_escape(body.display_name()) + ": " +
                                                      zx::util::exception_text(error));
            std::rethrow_exception(error);
        }
        const auto report = body.scan_report();
        if (log_admits(log_level_t::info)) {
            std::ostringstream text;
            write_scan_digest(text, digest_scan_report(*report));
            zx::util::log(log_level_t::info, "Scan " + ks::util::log_escape(body.display_name()) + ": " +
                                                 ks::util::log_escape(text.str()));
        }
        // The name is written into the report object that the body shares, just before scripts get
        // it; the digest logged above is made earlier and does not depend on it.
        report->set_object(report_object_name(body.as_object(), *body.path()));
        push_scan_report(state, report);
    }
};

std::string analyzed_name(const mime_body_t& body)
{
    return body.display_name();
}

using tavrix_field_t = tavrix_analysis_field_t<mime_body_t, &body_of, &analyzed_name>;

using body_getter_t = void (*)(lua_State*, mime_body_t&);

// The transparent comparator lets mime_body_index look up a string_view without building a
// std::string. body_field_names lists these keys too, so a getter added here shows up there by
// itself.
const std::map<std::string, body_getter_t, std::less<>>& body_getters()
{
    static const std::map<std::string, body_getter_t, std::less<>> getters = {
        {"raw", &raw_getter},
        {"decoded", &decoded_getter},
        {"text", &text_getter},
        {"md5", &digest_getter<&EVP_md5>},
        {"sha1", &digest_getter<&EVP_sha1>},
        {"sha256", &digest_getter<&EVP_sha256>},
        {"url", &url_getter},
    };
    return getters;
}

int mime_body_index(lua_State* state)
{
    if (lua_type(state, 2) != LUA_TSTRING) {
        lua_pushnil(state);
        return 1;
    }
    // The getters count on exactly (B, key) on the stack. The view taken next points into the Lua
    // string at index 2, which therefore has to stay there while key is in use.
    lua_settop(state, 2);
    const std::string_view key = zx::lua::to_string_view(state, 2);
    // The two asynchronous fields are matched by name before the table lookup, since they may have
    // to wait for a result. A new one must also be added by hand to body_field_names.
    if (key == "scan_report")
        return pending_field<scan_report_field_t>(state);
    if (key == "tavrix_analysis")
        return pending_field<tavrix_field_t>(state);
    const auto& getters = body_getters();
    const auto found = getters.find(key);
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
int body_search(lua_State* state)
{
    // Called without self: B comes from the upvalue and index 1 holds the patterns. A missing
    // argument becomes nil and extra ones are dropped.
    lua_settop(state, 1);
    lua_getfield(state, lua_upvalueindex(1), "text");
    if (lua_type(state, -1) != LUA_TSTRING) {
        lua_pushboolean(state, 0);
        return 1;
    }
    lua_pushcfunction(state, &zx::lua::regex::search);
    lua_pushvalue(state, 1);
    // The stack is (patterns, text, search, patterns) here, so -3 is the text.
    lua_pushvalue(state, -3);
    lua_pushinteger(state, 1);
    lua_call(state, 3, 1);
    return 1;
}

}  // namespace

mime_body_t::mime_body_t(GMimeObject* object, std::shared_ptr<const std::string> path, factory_ptr_t cache_factory)
    : object_(ks::gmime::ref_t<GMimeObject>::share(object)),
      path_(std::move(path)),
      cache_factory_(std::move(cache_factory))
{
    const auto name = ks::gmime::file_name(object);
    // Reads path_, not path, which was moved from in the initializer list. An empty file name
    // counts as none, and path_ must then not be null.
    display_name_ = name && !name->empty() ? std::string(*name) : *path_;
}

mime_body_t::~mime_body_t() = default;

namespace {

// An absent key yields nil, for which lua_touserdata returns null, so callers test the result. The
// cast goes through void*, so the stored pointer must have been a T* exactly.
template <class T>
T* registered(lua_State* state, const char* key)
{
    zx::lua::registry_get(state, key);
    auto* service = static_cast<T*>(lua_touserdata(state, -1));
    lua_pop(state, 1);
    return service;
}

[[noreturn]] void raise_text(lua_State* state, const char* text)
{
    lua_pushstring(state, text);
    lua_error(state);
    std::abort();  // lua_error does not return
}

}  // namespace

void mime_body_t::start_scan(lua_State* state, handler_t handler)
{
    // The operation is kept after it ends, failed or not, so a body is not scanned twice. When no
    // scanner is registered scan_ stays empty, and a later call looks for one again.
    if (!scan_) {
        auto* scanner = registered<virus_scanner_t>(state, names::virus_scanner);
        if (scanner == nullptr)
            raise_text(state, "No virus scanner found");
        scan_ = scanner->scan(make_decoded_part_reader(as_object()));
    }
    scan_->waiters.push_back(std::move(handler));
}

void mime_body_t::start_cure(lua_State* state, handler_t handler)
{
    if (!cure_) {
        auto* healer = registered<healer_t>(state, names::healer);
        if (healer == nullptr)
            raise_text(state, "No healer found");
        cure_ = healer->cure(make_decoded_part_reader(as_object()));
    }
    cure_->waiters.push_back(std::move(handler));
}

void mime_body_t::start_tavrix_analysis(lua_State* state, handler_t handler)
{
    if (!analysis_) {
        auto* analyzer = registered<tavrix_analyzer_t>(state, names::tavrix_analyzer);
        if (analyzer == nullptr)
            throw std::runtime_error("No Tavrix analyzer found");
        // The cache factory is handed on as a weak pointer, so a body does not keep it alive.
        analysis_ = analyzer->analyze(display_name_, make_decoded_part_reader(as_object()), cache_factory_, *path_);
    }
    analysis_->waiters.push_back(std::move(handler));
}

std::string report_object_name(GMimeObject* part, std::string_view path)
{
    const auto name = ks::gmime::file_name(part);
    if (name && !name->empty())
        return std::string(*name);
    const auto components = split_path(path);
    if (components.empty())
        return "Root_part";
    std::string text = "Part";
    // Components 1 and 2 give "Part_1_2".
    for (const auto component : components) {
        text += '_';
        text += component;
    }
    return text;
}

// B refers to itself as metatable and through the search closure; Lua's collector frees such
// cycles. Setting the metatable before __index exists does no harm, as Lua looks the metamethod up
// at each access.
void push_mime_body(lua_State* state, std::shared_ptr<mime_body_t> body)
{
    lua_createtable(state, 0, 3);
    lua_pushvalue(state, -1);
    lua_setmetatable(state, -2);
    lua_pushvalue(state, -1);
    lua_pushcclosure(state, &body_search, 1);
    lua_setfield(state, -2, "search");
    // The userdata is reachable only through the __index closure, whose first upvalue it is. It
    // holds the shared_ptr, so the body lives at least as long as that closure.
    zx::lua::new_userdata<body_ptr_t>(state, names::mime_body_metatable, std::move(body));
    lua_pushcclosure(state, &mime_body_index, 1);
    lua_setfield(state, -2, "__index");
}

std::vector<std::string> body_field_names()
{
    std::vector<std::string> names{"scan_report", "tavrix_analysis"};
    for (const auto& entry : body_getters())
        names.emplace_back(entry.first);
    return names;
}

}  // namespace ks::lua::kestrad
