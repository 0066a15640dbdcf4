// A prepared SQLite statement with typed binds and column reads; finalised when destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct sqlite3_stmt;

namespace ks::sqlite {

class database_t;

class statement_t {
public:
    // Prepares the text, retrying while the database is busy; throws error_t.
    statement_t(const database_t& db, const char* sql, std::size_t length);
    statement_t(const database_t& db, std::string_view sql) : statement_t(db, sql.data(), sql.size()) {}
    statement_t(statement_t&& other) noexcept;
    statement_t& operator=(statement_t&& other) noexcept;
    statement_t(const statement_t&) = delete;
    statement_t& operator=(const statement_t&) = delete;
    ~statement_t();

    // false when a row is ready, true when the statement has run to its end.
    bool step();

    void bind_int64(int index, std::int64_t value);
    void bind_text(int index, const char* data, std::size_t length);
    void bind_text(int index, const std::string& text) { bind_text(index, text.data(), text.size()); }
    void bind_blob(int index, const void* data, std::size_t length);
    void bind_null(int index);

    std::int64_t column_int64(int column) const;
    std::string_view column_text(int column) const;
    std::string_view column_blob(int column) const;
    bool is_null(int column) const;

    std::string sql() const;
    int reset();
    int clear_bindings();

private:
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace ks::sqlite
