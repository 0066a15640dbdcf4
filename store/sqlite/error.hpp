// The one exception of the SQLite layer: names the failed call with SQLite's result code and message.
#pragma once

#include <stdexcept>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace ks::sqlite {

class error_t : public std::runtime_error {
public:
    // A plain text, for failures of opening and checking a database.
    explicit error_t(const std::string& text);
    // "'<call>' -> (result code0x<rc>: <message>)"; the message comes from the connection when there is one.
    error_t(sqlite3* db, int rc, const std::string& call);
    error_t(sqlite3_stmt* stmt, int rc, const std::string& call);
};

}  // namespace ks::sqlite
