/*
 * Opens a SQLite connection, refuses a database that fails its integrity or foreign key check, and
 * owns the handle until it is closed. Statements borrow that handle, so they must be destroyed
 * before the connection. The log prefix has to outlive the connection, because SQLite passes its
 * address to the trace callback.
 */
#include "store/sqlite/database.hpp"

#include "foundation/zx/log.hpp"
#include "store/sqlite/error.hpp"
#include "store/sqlite/statement.hpp"

#include <sqlite3.h>

#include <utility>

namespace ks::sqlite {
namespace {

void trace_line(void* prefix, const char* sql)
{
    if (zx::util::get_log_level() <= static_cast<int>(zx::util::log_level_t::debug))
        zx::util::log(zx::util::log_level_t::debug, *static_cast<const std::string*>(prefix) + sql);
}

}  // namespace

database_t::database_t(const std::string& path, bool trace, const std::string& prefix)
{
    // Built in a temporary so that a failed check closes the handle before the exception leaves.
    database_t tmp;
    tmp.prefix_ = std::make_unique<std::string>(prefix);
    int rc = sqlite3_open(path.c_str(), &tmp.db_);
    // A failed open can still leave a handle, which tmp closes; without one, only the result code
    // can supply a message.
    if (rc != SQLITE_OK)
        throw error_t(std::string(tmp.db_ != nullptr ? sqlite3_errmsg(tmp.db_) : sqlite3_errstr(rc)));
    tmp.set_trace(trace);
    {
        statement_t check(tmp, "PRAGMA integrity_check;", 23);
        bool passed = false;
        bool first = true;
        // Passing takes "ok" as the first row; any other first row, or none at all, fails.
        while (!check.step()) {
            if (first && check.column_text(0) == "ok") {
                passed = true;
                break;
            }
            first = false;
        }
        if (!passed)
            throw error_t("Integrity check failed");
    }
    {
        statement_t check(tmp, "PRAGMA foreign_key_check;", 25);
        // Each row is one violation, so ending on the first step means there are none.
        if (!check.step())
            throw error_t("Foreign key constraints check failed");
    }
    {
        // SQLite keeps this setting per connection, so it is made at each open.
        statement_t on(tmp, "PRAGMA foreign_keys=ON;", 23);
        on.step();
    }
    *this = std::move(tmp);
}

database_t::database_t(database_t&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), prefix_(std::move(other.prefix_))
{}

database_t& database_t::operator=(database_t&& other) noexcept
{
    if (this != &other) {
        // Closing comes first, while the prefix used by the trace callback still exists.
        close();
        db_ = std::exchange(other.db_, nullptr);
        prefix_ = std::move(other.prefix_);
    }
    return *this;
}

database_t::~database_t()
{
    close();
}

void database_t::close() noexcept
{
    if (db_ != nullptr)
        sqlite3_close(db_);
    db_ = nullptr;
}

void database_t::set_trace(bool on)
{
    if (on)
        sqlite3_trace(db_, &trace_line, prefix_.get());
    else
        sqlite3_trace(db_, nullptr, nullptr);
}

std::int64_t database_t::last_insert_rowid() const
{
    return sqlite3_last_insert_rowid(db_);
}

}  // namespace ks::sqlite
