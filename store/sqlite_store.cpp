/*
 * Turns key-value operations into tasks for a worker thread, so SQLite work stays off the calling
 * thread once init has opened the connection. A task finds its table's prepared statements in a
 * cache, binds its arguments and steps; reads answer through a callback, while a failed write is
 * logged. The cache has no lock, because between init and shutdown it is touched from tasks alone.
 * Reading or deleting in an absent table finds nothing, whereas a put creates the table. A byte
 * budget shared by the waiting tasks makes an operation throw at its caller when too much is
 * queued.
 */
#include "store/sqlite_store.hpp"

#include "foundation/zx/log.hpp"
#include "store/limits.hpp"
#include "store/sqlite/statement.hpp"

#include <chrono>
#include <stdexcept>

namespace ks::store {
namespace {

const std::string log_prefix = "Local store: ";

// Only [A-Za-z][A-Za-z0-9_]*: the name is pasted into SQL, so nothing else may reach it.
bool valid_table_name(const std::string& name)
{
    // Plain ASCII ranges rather than isalpha, whose answer depends on the locale and which is
    // undefined for negative char values.
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // The first character has the stricter rule: "a_1" passes, while "_a" and "1a" stop here
    // although the loop below would accept them.
    if (name.empty() || !letter(name[0]))
        return false;
    for (char c : name)
        if (!letter(c) && !digit(c) && c != '_')
            return false;
    return true;
}

// Quoting lets a name that is also an SQL keyword, such as "order", work as a table. Nothing is
// escaped, so the name must have passed valid_table_name first; statements_for sees to that for
// both lookups.
std::string quoted(const std::string& table)
{
    return "`" + table + "`";
}

std::int64_t now_seconds()
{
    using namespace std::chrono;
    // Integer division drops the fraction: 1700000000900000000 ns gives 1700000000. drop compares
    // against this same unit.
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 1000000000;
}

// Leaves a cached statement ready for the next task whatever happened to this one.
class in_use_t {
public:
    explicit in_use_t(ks::sqlite::statement_t& s) : s_(s) {}
    ~in_use_t()
    {
        // SQLite keeps bound values across a reset, so both calls are needed: one lets go of the
        // last key and value, the other ends a statement that stopped on a row.
        s_.clear_bindings();
        s_.reset();
    }
    ks::sqlite::statement_t* operator->() { return &s_; }

private:
    ks::sqlite::statement_t& s_;
};

}  // namespace

// The statements of one table, prepared together and reused by later tasks. Preparing fails if the
// table is missing, so this is built only after the table was found or created.
struct sqlite_store_t::table_statements_t {
    ks::sqlite::statement_t exists;
    ks::sqlite::statement_t get;
    ks::sqlite::statement_t put;
    ks::sqlite::statement_t remove;
    ks::sqlite::statement_t count;
    ks::sqlite::statement_t drop;

    // SQL cannot bind an identifier, hence the pasted table name; keys, values and times are
    // bound. The put relies on the table's UNIQUE(record_key) to replace an old row instead of
    // adding a second.
    table_statements_t(const ks::sqlite::database_t& db, const std::string& table)
        : exists(db, "SELECT count(*) FROM " + quoted(table) + " WHERE record_key=?;"),
          get(db, "SELECT record_value, record_ctime FROM " + quoted(table) + " WHERE record_key=?;"),
          put(db,
              "INSERT OR REPLACE INTO " + quoted(table) + "(record_key, record_value, record_ctime) VALUES(?, ?, ?);"),
          remove(db, "DELETE FROM " + quoted(table) + " WHERE record_key=?;"),
          count(db, "SELECT count(*) FROM " + quoted(table)),
          drop(db, "DELETE FROM " + quoted(table) + " WHERE record_ctime < ?;")
    {}
};

sqlite_store_t::sqlite_store_t(boost::asio::io_context& loop) : worker_(loop)
{
    worker_.set_flag();
}

sqlite_store_t::~sqlite_store_t()
{
    // The worker goes first because its tasks use pointers into cache_ without a lock. Clearing
    // the cache then finalises the statements while the connection is still open.
    worker_.stop();
    cache_.clear();
}

void sqlite_store_t::init(const boost::filesystem::path& path, bool trace)
{
    if (opened_.load(std::memory_order_acquire) || connection_)
        throw std::runtime_error("Database is already initialized");
    // If opening throws, connection_ stays empty and opened_ false, so init can be called again.
    connection_.emplace(path.string(), trace, log_prefix);
    // Stored after the connection is built: a task that reads true with acquire also sees the
    // finished connection_.
    opened_.store(true, std::memory_order_release);
    worker_.clear_flag();
}

bool sqlite_store_t::initialized() const
{
    return opened_.load(std::memory_order_acquire);
}

// Posted rather than applied here, since after init the connection belongs to the worker thread.
// Nothing is charged to the byte budget.
void sqlite_store_t::set_trace(bool on)
{
    auto task = [this, on] {
        if (!opened_.load(std::memory_order_acquire))
            throw std::runtime_error("Database is not initialized");
        connection_->set_trace(on);
    };
    worker_.post(std::make_unique<ks::util::async_worker_t::task_wrapper_t<decltype(task)>>(std::move(task)));
}

// Returns null when the table does not exist. The pointer belongs to cache_ and stays good while
// its entry does, even if the map rehashes, because the statements sit behind a unique_ptr.
sqlite_store_t::table_statements_t* sqlite_store_t::statements_for(const std::string& table)
{
    if (!opened_.load(std::memory_order_acquire))
        throw std::runtime_error("Database is not initialized");
    if (!valid_table_name(table))
        throw std::runtime_error("Invalid table name");
    if (auto it = cache_.find(table); it != cache_.end())
        return it->second.get();
    std::int64_t found;
    {
        // Here the name is a compared value, so it can be bound. A count(*) query yields one row
        // even when nothing matches, so the result of step needs no check.
        ks::sqlite::statement_t lookup(*connection_,
                                       "SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?;");
        lookup.bind_text(1, table);
        lookup.step();
        found = lookup.column_int64(0);
    }
    if (found == 0) {
        // Absence is remembered too, which spares later reads the sqlite_master query;
        // statements_for_write replaces this entry when it creates the table.
        cache_.emplace(table, nullptr);
        return nullptr;
    }
    auto statements = std::make_unique<table_statements_t>(*connection_, table);
    return cache_.insert_or_assign(table, std::move(statements)).first->second.get();
}

sqlite_store_t::table_statements_t* sqlite_store_t::statements_for_write(const std::string& table)
{
    // This call also makes the initialisation and name checks, so the CREATE below is reached only
    // with an open connection and a valid name.
    if (auto* statements = statements_for(table))
        return statements;
    {
        ks::sqlite::statement_t create(
            *connection_,
            "CREATE TABLE IF NOT EXISTS " + quoted(table) +
                "\n        (\n            record_key TEXT NOT NULL,\n            record_value TEXT NOT NULL,\n"
                "            record_ctime INTEGER NOT NULL,\n            UNIQUE(record_key)\n        );\n        ");
        create.step();
    }
    // statements_for has just left a null entry, and emplace does not overwrite an existing key:
    // without the erase this would return null. It comes after the CREATE, so a failed creation
    // leaves the entry as it was and the next put tries again.
    cache_.erase(table);
    auto statements = std::make_unique<table_statements_t>(*connection_, table);
    return cache_.emplace(table, std::move(statements)).first->second.get();
}

void sqlite_store_t::exists(std::string table, std::string key, std::function<void(ks::util::result_t<bool>)> callback)
{
    // hold runs while the task is being built on the caller's thread, so going over the budget
    // throws there and nothing is queued.
    worker_.post(
        [this, held = hold(table.size() + key.size()), table = std::move(table), key = std::move(key)]() -> bool {
            auto* statements = statements_for(table);
            if (statements == nullptr)
                return false;
            in_use_t s(statements->exists);
            s->bind_text(1, key);
            s->step();
            return s->column_int64(0) != 0;
        },
        std::move(callback));
}

void sqlite_store_t::get(std::string table, std::string key,
                         std::function<void(ks::util::result_t<boost::optional<record_t>>)> callback)
{
    worker_.post(
        [this, held = hold(table.size() + key.size()), table = std::move(table),
         key = std::move(key)]() -> boost::optional<record_t> {
            auto* statements = statements_for(table);
            if (statements == nullptr)
                return boost::none;
            in_use_t s(statements->get);
            s->bind_text(1, key);
            // step answers true when there is no row, which here means the key is absent.
            if (s->step())
                return boost::none;
            // The text is copied while the row is still current; the guard resets the statement
            // only after the return value is built.
            return record_t{std::string(s->column_text(0)), s->column_int64(1)};
        },
        std::move(callback));
}

void sqlite_store_t::put(std::string table, std::string key, std::string value)
{
    post_write("put", [this, held = hold(table.size() + key.size() + value.size()), table = std::move(table),
                       key = std::move(key), value = std::move(value)] {
        auto* statements = statements_for_write(table);
        in_use_t s(statements->put);
        s->bind_text(1, key);
        s->bind_text(2, value);
        // The time is taken when the worker runs the task, not when put was called, and replacing
        // a record renews it.
        s->bind_int64(3, now_seconds());
        s->step();
    });
}

void sqlite_store_t::remove(std::string table, std::string key)
{
    post_write("remove",
               [this, held = hold(table.size() + key.size()), table = std::move(table), key = std::move(key)] {
                   // Uses the plain lookup, so removing from an absent table does not create it.
                   auto* statements = statements_for(table);
                   if (statements == nullptr)
                       return;
                   in_use_t s(statements->remove);
                   s->bind_text(1, key);
                   s->step();
               });
}

void sqlite_store_t::count(std::string table, std::function<void(ks::util::result_t<unsigned long long>)> callback)
{
    worker_.post(
        [this, held = hold(table.size()), table = std::move(table)]() -> unsigned long long {
            auto* statements = statements_for(table);
            if (statements == nullptr)
                return 0;
            in_use_t s(statements->count);
            s->step();
            return static_cast<unsigned long long>(s->column_int64(0));
        },
        std::move(callback));
}

void sqlite_store_t::drop(std::string table, unsigned long long older_than)
{
    post_write("drop", [this, held = hold(table.size()), table = std::move(table), older_than] {
        auto* statements = statements_for(table);
        if (statements == nullptr)
            return;
        in_use_t s(statements->drop);
        // The comparison is strict: with 1700000000, a record stamped 1699999999 goes and one
        // stamped 1700000000 stays.
        s->bind_int64(1, static_cast<std::int64_t>(older_than));
        s->step();
    });
}

std::shared_ptr<void> sqlite_store_t::hold(std::size_t bytes)
{
    // fetch_add returns the old total, so the new bytes are added again for the test. With a limit
    // of 100 and 80 pending, 30 more makes 110: the 30 are taken back and the call throws, while
    // 20 would just fit.
    if (pending_.fetch_add(bytes) + bytes > limits::pending_bytes) {
        pending_.fetch_sub(bytes);
        throw std::runtime_error("Store: more than " + std::to_string(limits::pending_bytes) +
                                 " bytes wait for the store");
    }
    // A shared_ptr built with a deleter runs it even for a null pointer. Copies of the task share
    // this one holder, so the bytes are given back once, when the last copy goes.
    return std::shared_ptr<void>(nullptr, [this, bytes](void*) { pending_.fetch_sub(bytes); });
}

// The operation name is kept as a bare pointer until the task completes, so it must be a string
// literal or live as long. A failure inside the task reaches the log, not the caller, as in "Local
// store: put: ...".
void sqlite_store_t::post_write(const char* operation, std::function<void()> work)
{
    worker_.post(std::move(work), [operation](std::exception_ptr error) {
        if (error && zx::util::get_log_level() <= static_cast<int>(zx::util::log_level_t::warning))
            zx::util::log(zx::util::log_level_t::warning,
                          log_prefix + operation + ": " + zx::util::exception_text(error));
    });
}

}  // namespace ks::store
