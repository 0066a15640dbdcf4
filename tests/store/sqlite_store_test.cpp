/*
 * Drives the store through its callback interface and checks the results, the captured log and the
 * database file itself. Operations are queued for a worker and results come back through loop_,
 * which wait() runs until the callback fires, so an asynchronous read becomes a plain return
 * value. Writes have no callback: tests follow them with settle() or a read, relying on the
 * worker's order, before they look at the file with the sqlite3 command. A failed read delivers an
 * exception_ptr, while a write that fails on the worker leaves a warning in lines_.
 */
#include "store/sqlite_store.hpp"

#include "foundation/zx/log.hpp"
#include "store/limits.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <functional>
#include <thread>

namespace {

namespace fs = boost::filesystem;
using record_t = ks::store::store_t::record_t;

// Output of the sqlite3 command on the store's file: the test looks at the real database.
std::string sqlite3_cli(const fs::path& db, const std::string& sql)
{
    // The SQL stands inside shell double quotes, so a double quote within it has to reach the
    // shell escaped. Error output is merged in, so a failing command shows up in the returned
    // text.
    std::string cmd = "sqlite3 '" + db.string() + "' \"" + sql + "\" 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

class sqlite_store_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / fs::unique_path("store-%%%%%%%%");
        fs::create_directories(dir_);
        db_ = dir_ / "store.db";
        // Installed before the store is built, so its messages are caught from the start. The
        // function can be called from the worker thread, hence the lock.
        old_log_ = zx::util::exchange_log_function([this](zx::util::log_level_t level, const std::string& text) {
            std::lock_guard<std::mutex> lock(log_mutex_);
            lines_.push_back({level, text});
        });
        old_level_ = zx::util::get_log_level();
        // Level 0 lets debug lines through, which the trace test depends on.
        zx::util::set_log_level(0);
        store_ = std::make_unique<ks::store::sqlite_store_t>(loop_);
    }
    void TearDown() override
    {
        // The store goes first: its worker may still log into lines_ through the installed
        // function, and the database has to be closed before its directory is deleted.
        store_.reset();
        zx::util::exchange_log_function(old_log_);
        zx::util::set_log_level(old_level_);
        fs::remove_all(dir_);
    }

    // Runs the loop until every result posted so far has come back.
    template <typename T>
    T wait(const std::function<void(std::function<void(ks::util::result_t<T>)>)>& op,
           std::exception_ptr* error = nullptr)
    {
        // Empty means that no callback has come yet, which keeps a missing result apart from a
        // failed one.
        boost::optional<ks::util::result_t<T>> got;
        op([&](ks::util::result_t<T> r) { got.emplace(std::move(r)); });
        // A callback that never comes fails the test after five seconds instead of hanging it.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!got && std::chrono::steady_clock::now() < end) {
            // An io_context that has run out of work stays stopped, and run_for would return at
            // once without the restart.
            loop_.restart();
            loop_.run_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(got) << "no result";
        if (!got)
            return T();
        // With error given, a failure is handed to the caller; without it, the test fails. Success
        // leaves *error untouched, so an older value stays in it.
        if (!got->has_value()) {
            if (error)
                *error = got->error();
            else
                ADD_FAILURE() << "unexpected failure: " << zx::util::exception_text(got->error());
            return T();
        }
        return got->value();
    }

    bool exists(const std::string& t, const std::string& k)
    {
        return wait<bool>([&](auto cb) { store_->exists(t, k, cb); });
    }
    boost::optional<record_t> get(const std::string& t, const std::string& k)
    {
        return wait<boost::optional<record_t>>([&](auto cb) { store_->get(t, k, cb); });
    }
    unsigned long long count(const std::string& t)
    {
        return wait<unsigned long long>([&](auto cb) { store_->count(t, cb); });
    }
    // The worker runs tasks in order: a count after writes sees them done.
    void settle() { count("settle"); }

    std::vector<std::string> lines_at(zx::util::log_level_t level)
    {
        // Copies are returned, so the caller compares them without holding the mutex.
        std::lock_guard<std::mutex> lock(log_mutex_);
        std::vector<std::string> out;
        for (auto& [l, t] : lines_)
            if (l == level)
                out.push_back(t);
        return out;
    }

    boost::asio::io_context loop_;
    fs::path dir_, db_;
    std::unique_ptr<ks::store::sqlite_store_t> store_;
    zx::util::log_function_t old_log_;
    int old_level_ = 0;
    std::mutex log_mutex_;
    std::vector<std::pair<zx::util::log_level_t, std::string>> lines_;
};

TEST_F(sqlite_store_test, reads_of_a_table_never_written_find_nothing_and_create_nothing)
{
    store_->init(db_, false);
    EXPECT_FALSE(exists("t", "k"));
    EXPECT_FALSE(get("t", "k"));
    EXPECT_EQ(count("t"), 0u);
    // Neither call reports back, so the checks after settle() show their effect: no table was made
    // and no warning was logged.
    store_->remove("t", "k");
    store_->drop("t", 100);
    settle();
    EXPECT_EQ(sqlite3_cli(db_, ".tables"), "");
    EXPECT_TRUE(lines_at(zx::util::log_level_t::warning).empty());
}

TEST_F(sqlite_store_test, put_creates_the_table_and_replaces_by_key)
{
    store_->init(db_, false);
    // Record times are whole seconds, so the stored one has to lie between these two readings,
    // both ends included.
    auto before = static_cast<std::int64_t>(std::time(nullptr));
    store_->put("t", "k", "v1");
    store_->put("t", "k", "v2");
    // An empty key with an empty value is an ordinary record, and it is the second one in the
    // count of 2 below.
    store_->put("t", "", "");
    auto got = get("t", "k");
    auto after = static_cast<std::int64_t>(std::time(nullptr));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value, "v2");
    EXPECT_GE(got->ctime, before);
    EXPECT_LE(got->ctime, after);
    auto empty = get("t", "");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->value, "");
    EXPECT_TRUE(exists("t", "k"));
    EXPECT_EQ(count("t"), 2u);

    // The escapes leave \" for the shell and a plain quote for SQLite, where notnull is a keyword
    // and has to be quoted as a column name.
    EXPECT_EQ(sqlite3_cli(db_, "SELECT name, type, \\\"notnull\\\" FROM pragma_table_info('t');"),
              "record_key|TEXT|1\nrecord_value|TEXT|1\nrecord_ctime|INTEGER|1\n");
    // The command separates columns with a bar, so the record with empty key and value prints as a
    // lone bar, and it sorts first.
    EXPECT_EQ(sqlite3_cli(db_, "SELECT record_key, record_value FROM t ORDER BY record_key;"), "|\nk|v2\n");
    EXPECT_NE(sqlite3_cli(db_, "SELECT sql FROM sqlite_master WHERE name='t';").find("UNIQUE(record_key)"),
              std::string::npos);
    store_->remove("t", "k");
    EXPECT_FALSE(exists("t", "k"));
}

TEST_F(sqlite_store_test, drop_deletes_records_written_before_the_time)
{
    store_->init(db_, false);
    for (const char* k : {"old", "edge", "new"})
        store_->put("t", k, "x");
    settle();
    // put stamps the current time, so the times are set from outside, once settle() has made sure
    // that the rows exist. drop at 1000 then removes 999 and keeps 1000 and 2000, which leaves
    // two.
    sqlite3_cli(db_, "UPDATE t SET record_ctime=999 WHERE record_key='old'; "
                     "UPDATE t SET record_ctime=1000 WHERE record_key='edge'; "
                     "UPDATE t SET record_ctime=2000 WHERE record_key='new';");
    store_->drop("t", 1000);
    EXPECT_EQ(count("t"), 2u);
    EXPECT_FALSE(exists("t", "old"));
    EXPECT_TRUE(exists("t", "edge")) << "a record written exactly at the time stays";
}

TEST_F(sqlite_store_test, table_names_are_letters_digits_and_underscores_only)
{
    store_->init(db_, false);
    struct row_t {
        std::string name;
        bool valid;
    };
    // The name becomes part of the SQL text, since SQLite cannot bind a table name as a parameter.
    // It has to start with an ASCII letter, so 1a and _a are refused although their characters are
    // allowed further on.
    std::vector<row_t> rows = {{"a_1", true},  {"Z9", true},   {"1a", false},
                               {"_a", false},  {"a-b", false}, {"", false},
                               {"a`b", false}, {"a b", false}, {"t;DROP TABLE x", false},
                               {"é", false}};
    for (auto& row : rows) {
        // Fresh for each row, because a valid name would otherwise show the error of the row
        // before.
        std::exception_ptr error;
        wait<bool>([&](auto cb) { store_->exists(row.name, "k", cb); }, &error);
        std::string got = error ? zx::util::exception_text(error) : "ok";
        EXPECT_EQ(got, row.valid ? "ok" : "Invalid table name") << "name '" << row.name << "'";
    }
    lines_.clear();
    store_->put("a-b", "k", "v");
    settle();
    EXPECT_EQ(lines_at(zx::util::log_level_t::warning),
              std::vector<std::string>{"Local store: put: Invalid table name"});
}

TEST_F(sqlite_store_test, operations_before_init_fail_with_the_reason)
{
    std::exception_ptr error;
    wait<bool>([&](auto cb) { store_->exists("t", "k", cb); }, &error);
    EXPECT_EQ(zx::util::exception_text(error), "Database is not initialized");
    store_->put("t", "k", "v");
    store_->drop("t", 5);
    // The count also works as a barrier: both writes queued before it have failed and logged by
    // the time it returns.
    wait<unsigned long long>([&](auto cb) { store_->count("t", cb); }, &error);
    // Only the two writes are listed; the failures of exists and count went to their callbacks.
    EXPECT_EQ(lines_at(zx::util::log_level_t::warning),
              (std::vector<std::string>{"Local store: put: Database is not initialized",
                                        "Local store: drop: Database is not initialized"}));
    store_->init(db_, false);
    // The put made before init was discarded, not kept for later.
    EXPECT_EQ(count("t"), 0u);
    try {
        store_->init(db_, false);
        FAIL() << "second init accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Database is already initialized");
    }
}

TEST_F(sqlite_store_test, table_looked_up_by_exact_name_writes_into_the_case_folded_table)
{
    store_->init(db_, false);
    store_->put("Ab", "k", "upper");
    settle();
    // SQLite ignores case in table names, but a comparison of the name stored in sqlite_master
    // does not.
    EXPECT_FALSE(get("ab", "k")) << "ab is not Ab in sqlite_master";
    store_->put("ab", "k", "lower");
    auto got = get("ab", "k");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value, "lower");
    // The write through ab succeeded without a second table, because to SQLite both names mean Ab.
    EXPECT_EQ(sqlite3_cli(db_, ".tables"), "Ab\n");
}

TEST_F(sqlite_store_test, trace_writes_each_statement_at_debug)
{
    store_->init(db_, true);
    store_->put("t", "k", "v");
    settle();
    bool seen = false;
    // rfind with position 0 matches only at the start of the line.
    for (auto& l : lines_at(zx::util::log_level_t::debug))
        seen |= l.rfind("Local store: INSERT OR REPLACE INTO `t`", 0) == 0;
    EXPECT_TRUE(seen);
    store_->set_trace(false);
    // Lets the worker finish what was queued, so no late debug line arrives after the clear.
    settle();
    lines_.clear();
    store_->put("t", "k2", "v");
    settle();
    EXPECT_TRUE(lines_at(zx::util::log_level_t::debug).empty());
}

TEST_F(sqlite_store_test, a_corrupt_file_fails_init_and_leaves_the_store_uninitialised)
{
    {
        FILE* f = std::fopen(db_.c_str(), "w");
        std::fputs(std::string(8192, 'x').c_str(), f);
        std::fclose(f);
    }
    EXPECT_THROW(store_->init(db_, false), std::runtime_error);
    EXPECT_FALSE(store_->initialized());
    // With the bad file gone, the same store object can be initialised: the failed attempt did not
    // count as the first init.
    fs::remove(db_);
    store_->init(db_, false);
    EXPECT_TRUE(store_->initialized());
}

TEST_F(sqlite_store_test, requests_queued_at_destruction_never_call_back)
{
    store_->init(db_, false);
    int called = 0;
    // These writes keep the worker busy, so that the counts queued behind them are likely still
    // waiting when the store is destroyed.
    for (int i = 0; i < 200; ++i)
        store_->put("t", "k" + std::to_string(i), std::string(1000, 'x'));
    for (int i = 0; i < 50; ++i)
        store_->count("t", [&](ks::util::result_t<unsigned long long>) { ++called; });
    store_.reset();
    // Gives a result that was already posted to the loop its chance to run; even that one must not
    // reach the callback.
    loop_.restart();
    loop_.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(called, 0) << "no result runs once the store is gone";
}

}  // namespace

namespace {

// What waits for the worker is native memory: past the bound an operation is
// refused at once, and what was taken is given back as the tasks finish.
TEST_F(sqlite_store_test, operations_past_the_pending_bound_are_refused)
{
    store_->init(db_, false);
    // One byte past the bound, so a single request is refused even with nothing else waiting.
    const std::string over(ks::store::limits::pending_bytes + 1, 'x');
    const std::string half(ks::store::limits::pending_bytes / 2, 'x');
    struct row_t {
        const char* name;
        std::function<void()> call;
    };
    // The long string is passed as value, key or table name, so each of these has to count towards
    // the bound. The refusal is thrown to the caller, not sent to a callback or the log.
    const row_t rows[] = {
        {"put", [&] { store_->put("t", "k", over); }},
        {"remove", [&] { store_->remove("t", over); }},
        {"exists", [&] { store_->exists("t", over, [](ks::util::result_t<bool>) {}); }},
        {"get", [&] { store_->get("t", over, [](ks::util::result_t<boost::optional<record_t>>) {}); }},
        {"count", [&] { store_->count(over, [](ks::util::result_t<unsigned long long>) {}); }},
        {"drop", [&] { store_->drop(over, 0); }},
    };
    for (const auto& row : rows)
        EXPECT_THROW(row.call(), std::runtime_error) << row.name;
    // Each refusal left nothing counted: a value of half the bound is taken
    // again and again once the one before it is written.
    for (int i = 0; i < 4; ++i) {
        // Four halves make twice the bound, so the loop passes only if the bytes of finished
        // writes are given back. The get waits until the put before it is done.
        store_->put("t", "k", half);
        auto got = get("t", "k");
        ASSERT_TRUE(got);
        EXPECT_EQ(got->value.size(), half.size());
    }
}

}  // namespace
