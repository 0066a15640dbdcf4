/*
 * Wraps one prepared statement from compiling to finalising, turning failed prepares, steps and
 * binds into error_t. The usual order is to bind values, call step() until it returns true while
 * reading columns after each false, then reset() before binding again. Text and blobs are copied
 * on the way in but returned as views into SQLite's own memory.
 */
#include "store/sqlite/statement.hpp"

#include "store/sqlite/database.hpp"
#include "store/sqlite/error.hpp"

#include <sqlite3.h>

#include <utility>

namespace ks::sqlite {
namespace {

// A locked database is waited for, 100 ms at a time; only the store's worker thread ever blocks here.
constexpr int busy_sleep_ms = 100;

// NULL and zero-length values both come out as an empty view; is_null() tells them apart.
std::string_view view(const void* data, int bytes)
{
    if (data == nullptr || bytes <= 0)
        return {};
    return {static_cast<const char*>(data), static_cast<std::size_t>(bytes)};
}

}  // namespace

statement_t::statement_t(const database_t& db, const char* sql, std::size_t length)
{
    int rc;
    // The length leaves out any terminator. With no tail pointer requested, text after the first
    // SQL statement is silently ignored.
    while ((rc = sqlite3_prepare_v2(db.handle(), sql, static_cast<int>(length), &stmt_, nullptr)) == SQLITE_BUSY)
        sqlite3_sleep(busy_sleep_ms);
    if (rc != SQLITE_OK) {
        // The destructor does not run when a constructor throws, so cleanup happens here;
        // finalising null does nothing.
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        throw error_t(db.handle(), rc, "sqlite3_prepare_v2: " + std::string(sql, length));
    }
}

statement_t::statement_t(statement_t&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}

statement_t& statement_t::operator=(statement_t&& other) noexcept
{
    if (this != &other) {
        sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

statement_t::~statement_t()
{
    sqlite3_finalize(stmt_);
}

bool statement_t::step()
{
    int rc;
    while ((rc = sqlite3_step(stmt_)) == SQLITE_BUSY)
        sqlite3_sleep(busy_sleep_ms);
    if (rc == SQLITE_ROW)
        return false;
    if (rc == SQLITE_DONE)
        return true;
    throw error_t(stmt_, rc, "step: sqlite3_step");
}

// Parameter indexes start at 1, while column indexes start at 0. SQLite refuses a bind on a
// statement that has been stepped and not yet reset, which throws here.
void statement_t::bind_int64(int index, std::int64_t value)
{
    if (int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK)
        throw error_t(stmt_, rc, "sqlite3_bind_int64");
}

void statement_t::bind_text(int index, const char* data, std::size_t length)
{
    // An empty text is bound as "", never as NULL: the store's columns are NOT NULL.
    if (int rc =
            sqlite3_bind_text(stmt_, index, data != nullptr ? data : "", static_cast<int>(length), SQLITE_TRANSIENT);
        rc != SQLITE_OK)
        throw error_t(stmt_, rc, "sqlite3_bind_text");
}

void statement_t::bind_blob(int index, const void* data, std::size_t length)
{
    // A null pointer would bind NULL, so "" stands in for it. SQLITE_TRANSIENT makes SQLite copy
    // the bytes, and the caller may free them on return.
    if (int rc =
            sqlite3_bind_blob(stmt_, index, data != nullptr ? data : "", static_cast<int>(length), SQLITE_TRANSIENT);
        rc != SQLITE_OK)
        throw error_t(stmt_, rc, "sqlite3_bind_blob");
}

void statement_t::bind_null(int index)
{
    if (int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK)
        throw error_t(stmt_, rc, "sqlite3_bind_null");
}

std::int64_t statement_t::column_int64(int column) const
{
    return sqlite3_column_int64(stmt_, column);
}

// The view holds only until the next step(), reset() or destruction of the statement; copy it to
// keep it longer.
std::string_view statement_t::column_text(int column) const
{
    int bytes = sqlite3_column_bytes(stmt_, column);
    return view(sqlite3_column_text(stmt_, column), bytes);
}

std::string_view statement_t::column_blob(int column) const
{
    int bytes = sqlite3_column_bytes(stmt_, column);
    return view(sqlite3_column_blob(stmt_, column), bytes);
}

// Ask before reading the column in another type, since a conversion leaves the reported type
// undefined.
bool statement_t::is_null(int column) const
{
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::string statement_t::sql() const
{
    const char* text = sqlite3_sql(stmt_);
    return text != nullptr ? text : "";
}

// Keeps the bindings. The result repeats the error of the last step, if it failed, so a nonzero
// code does not mean the reset itself failed.
int statement_t::reset()
{
    return sqlite3_reset(stmt_);
}

// Sets the parameters back to NULL, which reset() does not do.
int statement_t::clear_bindings()
{
    return sqlite3_clear_bindings(stmt_);
}

}  // namespace ks::sqlite
