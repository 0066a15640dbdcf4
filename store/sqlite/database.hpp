// One SQLite connection, checked when opened; the local store's database.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct sqlite3;

namespace ks::sqlite {

class database_t {
public:
    // Opens (creating when missing) and checks the database; throws error_t, leaving nothing open.
    database_t(const std::string& path, bool trace, const std::string& prefix);
    database_t(database_t&& other) noexcept;
    database_t& operator=(database_t&& other) noexcept;
    database_t(const database_t&) = delete;
    database_t& operator=(const database_t&) = delete;
    ~database_t();

    // Statement trace at debug level, each line the prefix followed by the statement's text.
    void set_trace(bool on);
    std::int64_t last_insert_rowid() const;
    sqlite3* handle() const { return db_; }

private:
    database_t() = default;
    void close() noexcept;

    sqlite3* db_ = nullptr;
    // Held by pointer: the trace callback keeps its address while the object moves.
    std::unique_ptr<std::string> prefix_;
};

}  // namespace ks::sqlite
