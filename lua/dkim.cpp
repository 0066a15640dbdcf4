#include "lua/dkim.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <lua.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "auth/dkim/body_digests.hpp"
#include "auth/dkim/header_index.hpp"
#include "auth/dkim/key_cache.hpp"
#include "auth/dkim/key_lookup.hpp"
#include "auth/dkim/limits.hpp"
#include "auth/dkim/signature.hpp"
#include "foundation/async_worker.hpp"
#include "foundation/log_escape.hpp"
#include "foundation/zx/log.hpp"
#include "lua/dns_resolvers.hpp"
#include "lua/names.hpp"
#include "lua/state_helpers.hpp"
#include "lua/zx/coroutine.hpp"
#include "lua/zx/lua_api.hpp"
#include "lua/zx/state.hpp"

namespace ks::lua::kestrad {
namespace {

// One key look-up per distinct key name in a message, whatever the answer's
// TTL: every signature naming the key takes the answer, or waits for the
// look-up already under way.
struct key_answers_t {
    struct answer_t {
        boost::system::error_code ec;
        std::vector<std::string> records;
        std::uint32_t ttl = 0;
    };
    struct entry_t {
        std::optional<answer_t> answer;
        std::vector<std::function<void(const answer_t&)>> waiting;
    };
    std::map<std::string, entry_t> by_name;
};

// What the signatures of one message share: its bytes, kept alive, the
// index of its header fields (built once), one body hash for those that
// agree, and the key answers.
struct message_signatures_t {
    std::shared_ptr<const void> keep;
    std::size_t size = 0;  // the whole message: above inline_hash_limit it is hashed on the worker
    std::shared_ptr<const ks::dkim::header_index_t> index;
    std::shared_ptr<ks::dkim::body_digests_t> bodies;
    std::shared_ptr<key_answers_t> keys;
};

// What a signature table's "~object" holds: the signature, hashed on first
// need, and its message.
struct signature_ref_t {
    std::shared_ptr<ks::dkim::signature_t> signature;
    std::shared_ptr<const message_signatures_t> message;
};
using signature_ptr_t = std::shared_ptr<signature_ref_t>;

// A message's signatures as parsed, before their tables exist.
struct parsed_signatures_t {
    std::shared_ptr<message_signatures_t> message;
    std::vector<ks::dkim::signature_t> found;
    std::size_t skipped = 0;
};

// The registry key of the hashing worker, created with the first large body.
const char worker_key = 0;

const char* type_name(int status)
{
    switch (status) {
    case ks::dkim::pass:
        return "pass";
    case ks::dkim::fail:
        return "fail";
    case ks::dkim::neutral:
        return "neutral";
    case ks::dkim::temperror:
        return "temperror";
    case ks::dkim::permerror:
        return "permerror";
    default:
        return "undefined";
    }
}

void push_result(lua_State* state, const ks::dkim::verify_result_t& result, const std::size_t* key_size)
{
    lua_createtable(state, 0, 3);
    lua_pushstring(state, type_name(result.status));
    lua_setfield(state, -2, "type");
    zx::lua::push_string(state, result.comment);
    lua_setfield(state, -2, "comment");
    if (key_size != nullptr) {
        lua_pushinteger(state, static_cast<lua_Integer>(*key_size));
        lua_setfield(state, -2, "key_size");
    }
}

std::string log_id(const ks::dkim::signature_t& signature)
{
    return signature.encoded_signature().substr(0, 8);
}

// The signature behind the table at index 1; a script that replaced "~object"
// gets an error rather than a stale object.
const signature_ptr_t& reference_of(lua_State* state)
{
    lua_getfield(state, 1, "~object");
    auto* holder = zx::lua::test_userdata<signature_ptr_t>(state, -1, names::dkim_signature_metatable);
    lua_pop(state, 1);
    if (holder == nullptr || !*holder || !(*holder)->signature)
        throw std::runtime_error("DKIM signature object is missing");
    return *holder;
}

const ks::dkim::signature_t& signature_of(lua_State* state)
{
    return *reference_of(state)->signature;
}

// (T, "result", result) -> result stored raw in T; a failure delivered by a
// completion is raised instead.
int result_continuation(lua_State* state, int, lua_KContext)
{
    if (zx::lua::top_is_exception(state))
        return lua_error(state);
    lua_settop(state, 3);
    zx::lua::cache_field(state);
    return 1;
}

// The verdict with a key from the cache, pushed.
void push_key_verdict(lua_State* state, const ks::dkim::signature_t& signature, const ks::dkim::key_record_t& key)
{
    if (zx::util::get_log_level() <= zx::util::log_level_t::debug)
        zx::util::log(zx::util::log_level_t::debug,
                      "DKIM " + log_id(signature) +
                          ": Verifying with the cached public key of: " + signature.key_query_name());
    const ks::dkim::key_verdict_t verdict = ks::dkim::key_verdict(signature, key);
    push_result(state, verdict.result, &verdict.key_size);
}

// The verdict from the key cache, pushed; false when the cache holds no
// record for the signature's key.
bool push_cached_verdict(lua_State* state, const ks::dkim::signature_t& signature)
{
    const auto key = ks::dkim::loop_key_cache().find(signature.key_query_name(), ks::dkim::key_cache_t::clock_t::now());
    if (!key)
        return false;
    push_key_verdict(state, signature, *key);
    return true;
}

// The verdict from a key answer, pushed; a record that parses is kept for
// its TTL.
void push_answer_verdict(lua_State* state, const ks::dkim::signature_t& signature, const std::string& name,
                         const key_answers_t::answer_t& answer)
{
    if (!answer.ec && !answer.records.empty() && zx::util::get_log_level() <= zx::util::log_level_t::debug)
        zx::util::log(zx::util::log_level_t::debug, "DKIM " + log_id(signature) + ": Verifying with public key: \"" +
                                                        ks::util::log_escape(answer.records.front()) + "\"");
    std::shared_ptr<const ks::dkim::key_record_t> parsed;
    const ks::dkim::key_verdict_t verdict = ks::dkim::key_answer_verdict(signature, answer.ec, answer.records, &parsed);
    if (parsed)
        ks::dkim::loop_key_cache().add(name, std::move(parsed), std::chrono::seconds(answer.ttl),
                                       ks::dkim::key_cache_t::clock_t::now());
    // The size is shown only when a record was parsed and checked.
    const bool checked = !answer.ec && !answer.records.empty() && verdict.result.comment != "key syntax error";
    push_result(state, verdict.result, checked ? &verdict.key_size : nullptr);
}

// The verdict from the answer another signature of the message already
// had, pushed; false when there is none yet.
bool push_known_verdict(lua_State* state, const signature_ref_t& ref)
{
    const std::string name = ref.signature->key_query_name();
    const auto& keys = ref.message->keys;
    const auto found = keys->by_name.find(name);
    if (found == keys->by_name.end() || !found->second.answer)
        return false;
    push_answer_verdict(state, *ref.signature, name, *found->second.answer);
    return true;
}

// Fetches the key of a hashed signature, or waits for the look-up of the
// same name under way; the verdict is pushed onto the coroutine's thread and
// the coroutine resumed.
void request_key(lua_State* state, zx::lua::coroutine_t* co, dns_resolver_t& resolver, signature_ptr_t ref)
{
    const std::string name = ref->signature->key_query_name();
    auto& entry = ref->message->keys->by_name[name];
    entry.waiting.push_back(co->wrap([co, ref, name](const key_answers_t::answer_t& answer) {
        // Pushed inside the resumed call, so a memory error is the hook's own.
        co->resume_with([ref, name, answer](lua_State* state) {
            try {
                push_answer_verdict(state, *ref->signature, name, answer);
            } catch (const std::exception&) {
                zx::lua::push_exception_ptr(state, std::current_exception());
            }
        });
    }));
    if (entry.waiting.size() > 1)
        return;
    if (zx::util::get_log_level() <= zx::util::log_level_t::debug)
        zx::util::log(zx::util::log_level_t::debug,
                      "DKIM " + log_id(*ref->signature) + ": Requesting public key from: " + name);
    resolver.resolve_txt_ttl(name, [keys = ref->message->keys, name](const boost::system::error_code& ec,
                                                            std::vector<std::string> records, std::uint32_t ttl) {
        auto& done = keys->by_name[name];
        done.answer = key_answers_t::answer_t{ec, std::move(records), ttl};
        // Each waiter resumes its hook, which may read further signatures.
        const auto waiting = std::move(done.waiting);
        done.waiting.clear();
        for (const auto& resume : waiting)
            resume(*done.answer);
    });
}

int push_verification_result(lua_State* state)
{
    const signature_ptr_t ref = reference_of(state);
    ks::dkim::signature_t& signature = *ref->signature;
    zx::lua::coroutine_t* co = nullptr;
    ks::util::async_worker_t* worker = nullptr;
    boost::asio::io_context* loop = nullptr;
    const message_signatures_t& message = *ref->message;
    // Only the coroutine's own thread can wait for the worker: a coroutine the
    // hook made would take the framework's yield for one of its own and get
    // no verdict, so there a large message is hashed here, as a small one is.
    if (signature.needs_hash() && message.size > ks::dkim::inline_hash_limit) {
        co = zx::lua::coroutine_t::running(state);
        if (co != nullptr && co->thread() == state)
            worker = state_worker(state, &worker_key, loop);
    }
    if (signature.needs_hash() && worker == nullptr)
        signature.hash(*message.index, message.bodies.get());
    if (signature.has_result()) {
        push_result(state, signature.result(), nullptr);
        zx::lua::cache_field(state);
        return 1;
    }
    if (!signature.needs_hash() && (push_cached_verdict(state, signature) || push_known_verdict(state, *ref))) {
        zx::lua::cache_field(state);
        return 1;
    }
    if (co == nullptr)
        co = zx::lua::coroutine_t::current(state);
    auto* resolver = get_dns_resolver(state);
    if (resolver == nullptr)
        throw std::runtime_error("DNS resolver is not initialized");
    if (worker == nullptr) {
        request_key(state, co, *resolver, ref);
        return zx::lua::yield(*co, state, &result_continuation);
    }
    // A large message: hashed on the worker while the loop goes on; the key
    // is fetched once the hashes exist, so a signature whose body cannot be
    // hashed makes no query. The loop counts the hash as pending work.
    ks::dkim::hash_async(*worker, message.keep, message.index, signature,
                         co->wrap([co, resolver, ref, work = boost::asio::make_work_guard(*loop)](
                                      std::exception_ptr error, std::optional<ks::dkim::signature_t> hashed) {
                             std::shared_ptr<const ks::dkim::key_record_t> cached;
                             try {
                                 // Another reader's hashing may have finished first: the digests are the same.
                                 if (!error && ref->signature->needs_hash())
                                     *ref->signature = std::move(*hashed);
                                 const ks::dkim::signature_t& signature = *ref->signature;
                                 if (!error && !signature.has_result()) {
                                     const std::string name = signature.key_query_name();
                                     cached =
                                         ks::dkim::loop_key_cache().find(name, ks::dkim::key_cache_t::clock_t::now());
                                     const auto& keys = ref->message->keys->by_name;
                                     const auto known = keys.find(name);
                                     if (!cached && (known == keys.end() || !known->second.answer)) {
                                         request_key(co->thread(), co, *resolver, ref);
                                         return;
                                     }
                                 }
                             } catch (const std::exception&) {
                                 error = std::current_exception();
                             }
                             // Pushed inside the resumed call, so a memory error is the hook's own.
                             co->resume_with([error, ref, cached](lua_State* state) {
                                 try {
                                     if (error)
                                         std::rethrow_exception(error);
                                     if (ref->signature->has_result())
                                         push_result(state, ref->signature->result(), nullptr);
                                     else if (cached)
                                         push_key_verdict(state, *ref->signature, *cached);
                                     else if (!push_known_verdict(state, *ref))
                                         throw std::runtime_error("DKIM key answer is missing");
                                 } catch (const std::exception&) {
                                     zx::lua::push_exception_ptr(state, std::current_exception());
                                 }
                             });
                         }),
                         message.bodies);
    return zx::lua::yield(*co, state, &result_continuation);
}

using getter_t = std::function<int(lua_State*)>;

const std::unordered_map<std::string_view, getter_t>& signature_getters()
{
    static const std::unordered_map<std::string_view, getter_t> getters = {
        {"auid",
         [](lua_State* L) {
             zx::lua::push_string(L, signature_of(L).auid());
             return 1;
         }},
        {"sdid",
         [](lua_State* L) {
             zx::lua::push_string(L, signature_of(L).sdid());
             return 1;
         }},
        {"selector",
         [](lua_State* L) {
             zx::lua::push_string(L, signature_of(L).selector());
             return 1;
         }},
        {"data",
         [](lua_State* L) {
             zx::lua::push_string(L, signature_of(L).encoded_signature());
             return 1;
         }},
        {"result", &push_verification_result},
    };
    return getters;
}

// __index of a signature table: (T, key).
int signature_index(lua_State* state)
{
    if (lua_type(state, 2) != LUA_TSTRING)
        return 0;
    lua_settop(state, 2);
    const auto& getters = signature_getters();
    const auto found = getters.find(zx::lua::to_string_view(state, 2));
    if (found == getters.end())
        return 0;
    return zx::lua::guarded(state, [&] { return found->second(state); });
}

int pass_result(lua_State* state, int, lua_KContext)
{
    return 1;
}

// dkim.has_valid_signature(filter); upvalue: the dkim table.
int has_valid_signature(lua_State* state)
{
    if (lua_gettop(state) == 0)
        lua_newtable(state);
    lua_settop(state, 1);
    zx::lua::registry_get(state, names::has_valid_signature);
    lua_pushvalue(state, lua_upvalueindex(1));
    lua_pushvalue(state, 1);
    lua_callk(state, 2, 1, 0, &pass_result);
    return 1;
}

}  // namespace

void open_dkim(lua_State* state)
{
    lua_createtable(state, 0, 1);
    lua_pushcfunction(state, &zx::lua::userdata_destructor<signature_ptr_t>);
    lua_setfield(state, -2, "__gc");
    zx::lua::registry_set(state, names::dkim_signature_metatable);
}

namespace {

// Indexes the message and parses its signatures (no hashing yet).
parsed_signatures_t parse_message_signatures(std::shared_ptr<const void> keep, const char* data, std::size_t size)
{
    parsed_signatures_t parsed;
    parsed.message = std::make_shared<message_signatures_t>();
    parsed.message->keep = std::move(keep);
    parsed.message->size = size;
    parsed.message->index = std::make_shared<const ks::dkim::header_index_t>(data, size);
    parsed.found = ks::dkim::parse_signatures(*parsed.message->index);
    parsed.skipped = ks::dkim::skip_past_cap(parsed.found);
    parsed.message->bodies = std::make_shared<ks::dkim::body_digests_t>();
    ks::dkim::expect_body_digests(parsed.found, *parsed.message->bodies);
    parsed.message->keys = std::make_shared<key_answers_t>();
    return parsed;
}

void push_parsed_signatures(lua_State* state, parsed_signatures_t& parsed)
{
    if (parsed.skipped != 0 && zx::util::get_log_level() <= zx::util::log_level_t::notice)
        zx::util::log(zx::util::log_level_t::notice,
                      "DKIM: " + std::to_string(parsed.skipped) + " of " + std::to_string(parsed.found.size()) +
                          " signatures not verified (at most " + std::to_string(ks::dkim::max_verified_signatures) +
                          " per message)");
    lua_createtable(state, 0, 2);
    lua_createtable(state, static_cast<int>(parsed.found.size()), 0);
    lua_Integer i = 0;
    for (auto& signature : parsed.found) {
        lua_createtable(state, 0, 2);
        auto ref = std::make_shared<signature_ref_t>(
            signature_ref_t{std::make_shared<ks::dkim::signature_t>(std::move(signature)), parsed.message});
        zx::lua::new_userdata<signature_ptr_t>(state, names::dkim_signature_metatable, std::move(ref));
        lua_setfield(state, -2, "~object");
        lua_pushcfunction(state, &signature_index);
        lua_setfield(state, -2, "__index");
        lua_pushvalue(state, -1);
        lua_setmetatable(state, -2);
        lua_rawseti(state, -2, ++i);
    }
    lua_setfield(state, -2, "signature");
    lua_pushvalue(state, -1);
    lua_pushcclosure(state, &has_valid_signature, 1);
    lua_setfield(state, -2, "has_valid_signature");
}

}  // namespace

void push_dkim_signatures(lua_State* state, std::shared_ptr<const void> keep, const char* data, std::size_t size)
{
    // A large message (a large header counts as a large body does) is
    // indexed and its signatures parsed on the worker while the loop goes
    // on, where the reader can wait: the getter's (T, key) is below, and the
    // continuation caches the table there. Only on the running coroutine's
    // own thread: a coroutine the hook made would take the framework's yield
    // for one of its own and get no table.
    zx::lua::coroutine_t* co = nullptr;
    ks::util::async_worker_t* worker = nullptr;
    boost::asio::io_context* loop = nullptr;
    if (size > ks::dkim::inline_hash_limit && lua_isyieldable(state) && lua_gettop(state) == 2 &&
        (co = zx::lua::coroutine_t::running(state)) != nullptr && co->thread() == state)
        worker = state_worker(state, &worker_key, loop);
    if (worker == nullptr) {
        parsed_signatures_t parsed = parse_message_signatures(std::move(keep), data, size);
        push_parsed_signatures(state, parsed);
        return;
    }
    worker->post([keep = std::move(keep), data, size] { return parse_message_signatures(keep, data, size); },
                 co->wrap([co, work = boost::asio::make_work_guard(*loop)](
                              ks::util::result_t<parsed_signatures_t> result) mutable {
                     auto parsed = std::make_shared<ks::util::result_t<parsed_signatures_t>>(std::move(result));
                     // Pushed inside the resumed call, so a memory error is the hook's own.
                     co->resume_with([parsed](lua_State* state) {
                         try {
                             if (!parsed->has_value())
                                 std::rethrow_exception(parsed->error());
                             push_parsed_signatures(state, parsed->value());
                         } catch (const std::exception&) {
                             zx::lua::push_exception_ptr(state, std::current_exception());
                         }
                     });
                 }));
    zx::lua::yield(*co, state, &result_continuation);
}

std::vector<std::string> signature_field_names()
{
    std::vector<std::string> names;
    for (const auto& entry : signature_getters())
        names.emplace_back(entry.first);
    return names;
}

}  // namespace ks::lua::kestrad
