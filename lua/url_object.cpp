/*
 * Finds the distinct URLs in a text and hands them to Lua as tables that work out their fields on
 * first read. push_url_list builds the records, and each table is its own metatable, with an
 * __index closure over a userdata that holds the shared record. Plain URL parts come from a getter
 * map, while categories and legal_url need an asynchronous check that the first such read starts
 * and later reads share. A read that finds the check unfinished yields its coroutine and continues
 * in url_report_continuation. open_url_metatables must run before URLs are pushed, since it
 * installs the userdata destructors.
 */
#include "lua/url_object.hpp"

#include <strings.h>

#include <functional>
#include <map>
#include <set>
#include <unordered_set>

#include "foundation/log_escape.hpp"
#include "foundation/zx/callback_wrapper.hpp"
#include "foundation/zx/error.hpp"
#include "foundation/zx/log.hpp"
#include "lua/hook_result.hpp"
#include "lua/names.hpp"
#include "lua/services.hpp"
#include "lua/zx/coroutine.hpp"
#include "lua/zx/limits.hpp"
#include "lua/zx/lua_api.hpp"
#include "url_category.pb.h"

namespace ks::lua::kestrad {
namespace {

using zx::util::log_level_t;

struct raw_url_t {
    ks::url::url_t url;
    // Held only for its lifetime: whatever the caller of push_url_list passed stays alive as long
    // as this raw URL does.
    std::shared_ptr<const void> owner;
};

// One category check, shared by every read of the object's categories.
class async_url_report_t final : public async_operation_t<ks::lirvex::report_t>, public zx::util::callback_wrapper_t {
public:
    async_url_report_t(url_checker_t& checker, const ks::url::url_t& url)
    {
        // The check starts in the constructor. A failure keeps its error code but gets a "URL: "
        // prefix, and complete() comes last so that error or result is already set when the
        // operation counts as finished.
        checker.check(url, wrap([this](std::exception_ptr failure, ks::lirvex::report_t report) {
                          if (failure)
                              error = std::make_exception_ptr(cf_exception_t(cf_error_code_of_ptr(failure),
                                                                             "URL: " + cf_exception_ptr_text(failure)));
                          else
                              result = std::make_shared<ks::lirvex::report_t>(std::move(report));
                          complete();
                      }));
    }
};

struct url_record_t {
    ks::url::url_t url;
    std::shared_ptr<raw_url_t> raw;
    // Null until categories or legal_url is first read. It is never reset, so a failed check is
    // not retried and later reads get the same error.
    std::unique_ptr<async_url_report_t> report;
};

using url_ptr_t = std::shared_ptr<url_record_t>;
using raw_ptr_t = std::shared_ptr<raw_url_t>;

// Text of 24 or more bytes is cut to 20 plus "...", so 24 bytes become 23 while 23 stay whole.
// Escaping comes after the cut, which therefore cannot split an escape sequence.
std::string url_log_text(const ks::url::url_t& url)
{
    std::string text = url.to_string();
    if (text.size() >= 24) {
        text.resize(20);
        text += "...";
    }
    return ks::util::log_escape(text);
}

bool admits(log_level_t level)
{
    return zx::util::get_log_level() <= level;
}

// Field getters shared by URL and raw URL objects; each pushes one value or nil.
using field_getter_t = void (*)(lua_State*, const ks::url::url_t&);

void push_nonempty(lua_State* state, const std::string& text)
{
    if (text.empty())
        lua_pushnil(state);
    else
        zx::lua::push_string(state, text);
}

// The transparent std::less<> lets callers look up a string_view key without building a string.
const std::map<std::string, field_getter_t, std::less<>>& field_getters()
{
    static const std::map<std::string, field_getter_t, std::less<>> getters = {
        {"scheme", [](lua_State* state, const ks::url::url_t& url) { zx::lua::push_string(state, url.scheme); }},
        {"host", [](lua_State* state, const ks::url::url_t& url) { zx::lua::push_string(state, url.host); }},
        {"port",
         [](lua_State* state, const ks::url::url_t& url) {
             // Port 0 stands for no port and reads as nil in Lua.
             if (url.port == 0)
                 lua_pushnil(state);
             else
                 lua_pushinteger(state, url.port);
         }},
        {"path", [](lua_State* state, const ks::url::url_t& url) { push_nonempty(state, url.path); }},
        {"query", [](lua_State* state, const ks::url::url_t& url) { push_nonempty(state, url.query()); }},
    };
    return getters;
}

// Expects the object's table on top of the stack and leaves it there. The text is captured now as
// an upvalue, so tostring does not go back to the record.
void set_text_methods(lua_State* state, const std::string& text)
{
    lua_pushvalue(state, -1);
    lua_pushcclosure(state, &zx::lua::concat_metamethod, 1);
    lua_setfield(state, -2, "__concat");
    zx::lua::push_string(state, text);
    lua_pushcclosure(state, &zx::lua::tostring_metamethod, 1);
    lua_setfield(state, -2, "__tostring");
}

int raw_url_index(lua_State* state)
{
    if (lua_type(state, 2) != LUA_TSTRING) {
        lua_pushnil(state);
        return 1;
    }
    lua_settop(state, 2);
    const auto& getters = field_getters();
    const auto found = getters.find(zx::lua::to_string_view(state, 2));
    if (found == getters.end()) {
        lua_pushnil(state);
        return 1;
    }
    return zx::lua::guarded(state, [&] {
        auto* holder = zx::lua::test_userdata<raw_ptr_t>(state, lua_upvalueindex(1), names::raw_url_metatable);
        if (holder == nullptr || !*holder)
            throw std::runtime_error("Bad raw URL");
        // Only non-nil values are cached. A cached field then sits in the table itself, so Lua no
        // longer calls __index for it, while a nil one is worked out anew on each read.
        found->second(state, (*holder)->url);
        if (!lua_isnil(state, -1))
            zx::lua::cache_field(state);
        return 1;
    });
}

void push_raw_url(lua_State* state, raw_ptr_t raw)
{
    lua_createtable(state, 0, 4);
    lua_pushvalue(state, -1);
    lua_setmetatable(state, -2);
    // Taken before raw is moved into the userdata on the next line.
    const std::string text = raw->url.to_string();
    zx::lua::new_userdata<raw_ptr_t>(state, names::raw_url_metatable, std::move(raw));
    lua_pushvalue(state, -1);
    lua_setfield(state, -3, "~object");
    // The closure consumes the remaining userdata copy as upvalue 1, which is where raw_url_index
    // looks for it.
    lua_pushcclosure(state, &raw_url_index, 1);
    lua_setfield(state, -2, "__index");
    set_text_methods(state, text);
}

// Works only inside url_index or its continuation, because it reads upvalue 1 of the running
// closure. Lua resumes a continuation in the same call frame, so the upvalue is still there after
// a yield.
url_record_t& record_of(lua_State* state)
{
    auto* holder = zx::lua::test_userdata<url_ptr_t>(state, lua_upvalueindex(1), names::url_metatable);
    if (holder == nullptr || !*holder)
        throw std::runtime_error("Bad URL");
    return **holder;
}

// With (P, key) at 1 and 2: the finished check's value for key, stored in P.
int url_report_field(lua_State* state, bool started)
{
    // Drops whatever the resume left above the key, then looks for the field again: another
    // coroutine waiting on the same check may have stored it in the meantime.
    lua_settop(state, 2);
    if (zx::lua::lookup_cached_field(state))
        return 1;
    url_record_t& record = record_of(state);
    auto& report = *record.report;
    if (report.error) {
        if (!started && admits(log_level_t::error))
            zx::util::log(log_level_t::error,
                          "URL check " + url_log_text(record.url) + ": " + cf_exception_ptr_text(report.error));
        std::rethrow_exception(report.error);
    }
    const auto& categories = report.result->categories;
    // Only the read that started the check writes this line, so reads sharing the result do not
    // repeat it.
    if (started && admits(log_level_t::info)) {
        std::string text;
        for (const auto category : categories) {
            if (!text.empty())
                text += ", ";
            text += url_category_name(category);
        }
        zx::util::log(log_level_t::info,
                      "URL check " + url_log_text(record.url) + ": " + (text.empty() ? "no categories" : text));
    }
    // url_index lets only "categories" and "legal_url" get this far, so the branches below deal
    // with legal_url. No categories gives an empty table, which is cached, whereas a missing legal
    // URL gives nil, which is not.
    if (zx::lua::to_string_view(state, 2) == "categories") {
        lua_createtable(state, static_cast<int>(categories.size()), 0);
        lua_Integer i = 0;
        for (const auto category : categories) {
            zx::lua::push_string(state, url_category_name(category));
            lua_rawseti(state, -2, ++i);
        }
    } else if (report.result->piracy_legal_url) {
        zx::lua::push_string(state, *report.result->piracy_legal_url);
    } else {
        lua_pushnil(state);
        return 1;
    }
    zx::lua::cache_field(state);
    return 1;
}

// Used in two ways: called directly when the check has already finished, and by Lua after a yield.
// The context integer carries the started flag across the yield, where the locals of url_index are
// lost.
int url_report_continuation(lua_State* state, int, std::intptr_t started)
{
    return zx::lua::guarded(state, [&] { return url_report_field(state, started != 0); });
}

int url_index(lua_State* state)
{
    if (lua_type(state, 2) != LUA_TSTRING) {
        lua_pushnil(state);
        return 1;
    }
    lua_settop(state, 2);
    // Points into the Lua string at index 2, so it is valid only while that slot keeps the key.
    const std::string_view key = zx::lua::to_string_view(state, 2);
    if (key == "categories" || key == "legal_url") {
        bool started = false;
        bool wait = false;
        zx::lua::coroutine_t* co = nullptr;
        zx::lua::guarded(state, [&] {
            url_record_t& record = record_of(state);
            if (!record.report) {
                if (admits(log_level_t::info))
                    zx::util::log(log_level_t::info, "URL check " + url_log_text(record.url));
                zx::lua::registry_get(state, names::url_checker);
                // A registry entry that is missing or no userdata gives null here, and the read
                // fails before a report is created, so a later read can try again.
                auto* checker = static_cast<url_checker_t*>(lua_touserdata(state, -1));
                lua_pop(state, 1);
                if (checker == nullptr)
                    throw std::runtime_error("No url checker found");
                record.report = std::make_unique<async_url_report_t>(*checker, record.url);
                started = true;
            }
            // Asked after the check was started, so one that completes at once is served without
            // yielding.
            wait = !record.report->finished();
            return 0;
        });
        if (!wait)
            return url_report_continuation(state, LUA_OK, started);
        co = zx::lua::coroutine_t::current(state);
        // Each waiting read adds its own waiter, so several coroutines can wait for one check. The
        // yield is kept outside guarded, and record_of has already succeeded above for this same
        // object.
        record_of(state).report->waiters.push_back(co->wrap([co] { co->resume(0); }));
        return zx::lua::yield_with_context(*co, state, started, &url_report_continuation);
    }
    if (key == "raw") {
        return zx::lua::guarded(state, [&] {
            // Built on first access and then cached, so repeated reads of raw return the same
            // table.
            push_raw_url(state, record_of(state).raw);
            zx::lua::cache_field(state);
            return 1;
        });
    }
    const auto& getters = field_getters();
    const auto found = getters.find(key);
    if (found == getters.end()) {
        lua_pushnil(state);
        return 1;
    }
    return zx::lua::guarded(state, [&] {
        found->second(state, record_of(state).url);
        if (!lua_isnil(state, -1))
            zx::lua::cache_field(state);
        return 1;
    });
}

void push_url(lua_State* state, url_ptr_t record)
{
    lua_createtable(state, 0, 6);
    lua_pushvalue(state, -1);
    lua_setmetatable(state, -2);
    const std::string text = record->url.to_string();
    zx::lua::new_userdata<url_ptr_t>(state, names::url_metatable, std::move(record));
    lua_pushvalue(state, -1);
    lua_setfield(state, -3, "~object");
    lua_pushcclosure(state, &url_index, 1);
    lua_setfield(state, -2, "__index");
    set_text_methods(state, text);
    // The registry function is called with the new URL table as its argument, and its result
    // becomes this object's own in_categories. An error it raises is passed on to the caller.
    zx::lua::registry_get(state, names::make_url_in_categories);
    lua_pushvalue(state, -2);
    if (lua_pcall(state, 1, 1, 0) != LUA_OK)
        lua_error(state);
    lua_setfield(state, -2, "in_categories");
}

}  // namespace

void open_url_metatables(lua_State* state)
{
    // Each userdata holds a shared_ptr, and __gc is what releases it. Lua marks an object for
    // finalization when its metatable is set, so __gc must be in place before the first userdata
    // is made.
    for (const auto& [key, gc] : {std::pair{names::url_metatable, &zx::lua::userdata_destructor<url_ptr_t>},
                                  std::pair{names::raw_url_metatable, &zx::lua::userdata_destructor<raw_ptr_t>}}) {
        lua_createtable(state, 0, 1);
        lua_pushcfunction(state, gc);
        lua_setfield(state, -2, "__gc");
        zx::lua::registry_set(state, key);
    }
}

// An unknown number yields an empty string. Both results are references into statics, so callers
// may keep them.
const std::string& url_category_name(int value)
{
    static const auto names = make_enum_name_map(zx::UrlCategory_descriptor());
    static const std::string none;
    const auto found = names.find(value);
    return found == names.end() ? none : found->second;
}

std::string unfold_calendar_text(std::string text, std::string_view subtype)
{
    // Compared by explicit length because a string_view need not end in a NUL. Case is ignored, so
    // "CALENDAR" matches too.
    if (subtype.size() != 8 || strncasecmp(subtype.data(), "calendar", 8) != 0)
        return text;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::size_t j = i;
        if (text[j] == '\r' && j + 1 < text.size() && text[j + 1] == '\n')
            ++j;
        // A line break followed by one space or tab is a fold, and all of it is dropped: "exam\r\n
        // ple" becomes "example". Setting i to the blank makes the loop's increment step past it.
        // A break without a blank after it, or at the very end, is kept.
        if (text[j] == '\n' && j + 1 < text.size() && (text[j + 1] == ' ' || text[j + 1] == '\t')) {
            i = j + 1;
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

void push_url_list(lua_State* state, std::string text, std::shared_ptr<const void> owner, bool from_header,
                   std::string_view subtype)
{
    if (!from_header)
        text = unfold_calendar_text(std::move(text), subtype);
    // The match offsets refer to the text after unfolding, and the views in written point into it,
    // so text must not change from here on.
    const auto matches = ks::url::find_urls(text);
    // A URL written many times in one text is one entry, checked once.
    std::vector<url_ptr_t> records;
    std::unordered_set<std::string_view> written;  // repeats cost no URL object
    std::set<std::string, std::less<>> seen;
    for (const auto& match : matches) {
        const std::string_view spelling = std::string_view(text).substr(match.begin(), match.end() - match.begin());
        if (!written.insert(spelling).second)
            continue;
        auto raw = std::make_shared<raw_url_t>(raw_url_t{ks::url::make_raw_url(match, text), owner});
        // Catches different spellings that give the same raw URL text. The comparison precedes
        // normalization, so two URLs that become equal only once decoded remain two entries.
        if (!seen.insert(raw->url.to_string()).second)
            continue;
        // Repeats were skipped above and do not count. Exactly text_urls distinct URLs pass and
        // the next one throws, before anything has been pushed on the Lua stack.
        if (records.size() == zx::lua::limits::text_urls)
            throw std::runtime_error("a text with more than " + std::to_string(zx::lua::limits::text_urls) +
                                     " distinct URLs cannot be checked");
        ks::url::url_t decoded;
        try {
            decoded = ks::url::normalize(raw->url);
        } catch (const std::exception&) {
            // An undecodable host keeps the URL as written rather than failing the whole part.
            decoded = raw->url;
        }
        records.push_back(std::make_shared<url_record_t>(url_record_t{std::move(decoded), std::move(raw), nullptr}));
    }
    // Lua positions start at 1 and follow the order of first appearance in the text.
    lua_createtable(state, static_cast<int>(records.size()), 0);
    lua_Integer i = 0;
    for (auto& record : records) {
        push_url(state, std::move(record));
        lua_rawseti(state, -2, ++i);
    }
}

std::vector<std::string> url_field_names()
{
    // These three are handled by url_index itself and are not in the getter map, so a new special
    // key there has to be added here as well.
    std::vector<std::string> names{"categories", "legal_url", "raw"};
    for (const auto& entry : field_getters())
        names.emplace_back(entry.first);
    return names;
}

}  // namespace ks::lua::kestrad
