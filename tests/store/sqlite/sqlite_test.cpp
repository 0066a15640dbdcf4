/*
 * Runs the SQLite wrapper against real files to check opening, error text, binding, column reads
 * and waiting on a lock. The fixture gives each test its own temporary directory, so no database
 * carries over from one test to the next. step() returns false when a row is ready and true when
 * the statement has finished, so a SELECT is stepped once before its columns are read. Failures
 * arrive as error_t exceptions, and the tests compare their text.
 */
#include "store/sqlite/database.hpp"
#include "store/sqlite/error.hpp"
#include "store/sqlite/statement.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <fstream>
#include <thread>

namespace {

namespace fs = boost::filesystem;

class sqlite_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // unique_path turns each % into a random hex digit, so runs side by side get different
        // directories.
        dir_ = fs::temp_directory_path() / fs::unique_path("sqlite-%%%%%%%%");
        fs::create_directories(dir_);
    }
    // Databases and statements are locals of the test bodies, so they are already closed when the
    // directory goes.
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const char* name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

TEST_F(sqlite_test, missing_file_is_created_and_passes_the_checks)
{
    ks::sqlite::database_t db(path("new.db"), false, "t: ");
    EXPECT_TRUE(fs::exists(path("new.db")));
    ks::sqlite::statement_t fk(db, "PRAGMA foreign_keys;");
    ASSERT_FALSE(fk.step());
    // SQLite keeps this setting per connection and normally leaves it off, so the 1 has to come
    // from the constructor.
    EXPECT_EQ(fk.column_int64(0), 1) << "foreign keys are switched on after opening";
}

TEST_F(sqlite_test, file_that_is_not_a_database_fails_to_open)
{
    // The stream is a temporary that closes at the end of the statement, so all 4096 bytes are in
    // the file before it is opened.
    std::ofstream(path("junk.db")) << std::string(4096, 'x');
    try {
        ks::sqlite::database_t db(path("junk.db"), false, "t: ");
        FAIL() << "opened a file that is no database";
    } catch (const ks::sqlite::error_t& e) {
        EXPECT_NE(std::string(e.what()).find("file is not a database"), std::string::npos) << e.what();
    }
}

TEST_F(sqlite_test, failures_name_the_call_and_the_result_code)
{
    ks::sqlite::database_t db(path("t.db"), false, "t: ");
    ks::sqlite::statement_t(db, "CREATE TABLE t (k TEXT NOT NULL, UNIQUE(k));").step();
    ks::sqlite::statement_t insert(db, "INSERT INTO t (k) VALUES (?);");

    struct row_t {
        const char* name;
        std::function<void()> run;
        std::string want_prefix;
    };
    // SQLite numbers parameters from 1, so index 0 is out of range: code 25, printed as 0x19. A
    // broken constraint is 19, printed as 0x13.
    std::vector<row_t> rows = {
        {"bind to index 0", [&] { insert.bind_text(0, "a", 1); }, "'sqlite3_bind_text' -> (result code0x19: "},
        {"constraint on step",
         [&] {
             // The first step stores the key; after the reset the same insert runs again and
             // breaks UNIQUE(k).
             insert.bind_text(1, std::string("dup"));
             insert.step();
             insert.reset();
             insert.step();
         },
         "'step: sqlite3_step' -> (result code0x13: "},
        {"prepare of bad SQL", [&] { ks::sqlite::statement_t(db, "SELEKT 1;"); },
         "'sqlite3_prepare_v2: SELEKT 1;' -> (result code0x1: "},
    };
    for (auto& row : rows) {
        try {
            row.run();
            ADD_FAILURE() << row.name << ": no error";
        } catch (const ks::sqlite::error_t& e) {
            std::string got = e.what();
            // Only the start and the closing bracket are compared, so SQLite's own message between
            // them may change with its version.
            EXPECT_EQ(got.substr(0, row.want_prefix.size()), row.want_prefix) << row.name << ": got " << got;
            EXPECT_EQ(got.back(), ')') << row.name << ": got " << got;
        }
    }
}

TEST_F(sqlite_test, columns_read_back_what_was_bound)
{
    ks::sqlite::database_t db(path("t.db"), false, "t: ");
    ks::sqlite::statement_t(db, "CREATE TABLE t (a TEXT, b BLOB, c INTEGER, d);").step();
    ks::sqlite::statement_t insert(db, "INSERT INTO t VALUES (?, ?, ?, ?);");
    // An empty string has to be bound as text of length zero, not as NULL; is_null(0) below tells
    // the two apart.
    insert.bind_text(1, std::string());
    // The length is passed because the first byte is zero and would end a C string.
    insert.bind_blob(2, "\0x", 2);
    // This value needs more than 32 bits, so a narrowed bind or read would change it.
    insert.bind_int64(3, -5000000000LL);
    insert.bind_null(4);
    EXPECT_TRUE(insert.step());
    EXPECT_EQ(db.last_insert_rowid(), 1);
    ks::sqlite::statement_t select(db, "SELECT a, b, c, d FROM t;");
    ASSERT_FALSE(select.step());
    EXPECT_TRUE(select.column_text(0).empty());
    EXPECT_FALSE(select.is_null(0)) << "an empty text is not NULL";
    EXPECT_EQ(select.column_blob(1), std::string_view("\0x", 2));
    EXPECT_EQ(select.column_int64(2), -5000000000LL);
    EXPECT_TRUE(select.is_null(3));
    EXPECT_EQ(select.sql(), "SELECT a, b, c, d FROM t;");
    EXPECT_TRUE(select.step());
}

TEST_F(sqlite_test, step_waits_for_a_lock_held_elsewhere)
{
    ks::sqlite::database_t db(path("t.db"), false, "t: ");
    ks::sqlite::statement_t(db, "CREATE TABLE t (k INTEGER);").step();

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path("t.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
    std::thread holder([other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(350));
        sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
    });
    // The clock starts after the holder thread, so the measured wait can fall a little short of
    // 350 ms; the check asks for 300.
    auto start = std::chrono::steady_clock::now();
    ks::sqlite::statement_t insert(db, "INSERT INTO t VALUES (1);");
    EXPECT_TRUE(insert.step());
    auto waited = std::chrono::steady_clock::now() - start;
    // The thread still uses this connection for its COMMIT, so it is joined before the close.
    holder.join();
    sqlite3_close(other);
    EXPECT_GE(waited, std::chrono::milliseconds(300));
}

}  // namespace
