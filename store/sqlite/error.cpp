/*
 * Builds the exception text at the moment of failure, before a later call on the same connection
 * can replace SQLite's message.
 */
#include "store/sqlite/error.hpp"

#include <sqlite3.h>

#include <cstdio>

namespace ks::sqlite {
namespace {

// The code is printed in hex: SQLITE_RANGE, 25, from sqlite3_bind_int64 gives
// "'sqlite3_bind_int64' -> (result code0x19: ...)".
std::string describe(sqlite3* db, int rc, const std::string& call)
{
    char code[16];
    std::snprintf(code, sizeof code, "%x", static_cast<unsigned>(rc));
    const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return "'" + call + "' -> (result code0x" + code + ": " + (message != nullptr ? message : "") + ")";
}

}  // namespace

error_t::error_t(const std::string& text) : std::runtime_error(text) {}

error_t::error_t(sqlite3* db, int rc, const std::string& call) : std::runtime_error(describe(db, rc, call)) {}

error_t::error_t(sqlite3_stmt* stmt, int rc, const std::string& call)
    : std::runtime_error(describe(stmt != nullptr ? sqlite3_db_handle(stmt) : nullptr, rc, call))
{}

}  // namespace ks::sqlite
