// The local store over one SQLite file; every statement runs on the store's own worker thread.
#pragma once

#include "store/sqlite/database.hpp"
#include "store/store.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>

namespace ks::store {

class sqlite_store_t final : public store_t {
public:
    explicit sqlite_store_t(boost::asio::io_context& loop);
    ~sqlite_store_t() override;
    sqlite_store_t(const sqlite_store_t&) = delete;
    sqlite_store_t& operator=(const sqlite_store_t&) = delete;

    // Opens the database on the calling thread; throws "Database is already initialized" the second time.
    void init(const boost::filesystem::path& path, bool trace);
    void set_trace(bool on);
    bool initialized() const;

    void exists(std::string table, std::string key, std::function<void(ks::util::result_t<bool>)> callback) override;
    void get(std::string table, std::string key,
             std::function<void(ks::util::result_t<boost::optional<record_t>>)> callback) override;
    void put(std::string table, std::string key, std::string value) override;
    void remove(std::string table, std::string key) override;
    void count(std::string table, std::function<void(ks::util::result_t<unsigned long long>)> callback) override;
    void drop(std::string table, unsigned long long older_than) override;

    struct table_statements_t;

private:
    table_statements_t* statements_for(const std::string& table);
    table_statements_t* statements_for_write(const std::string& table);
    void post_write(const char* operation, std::function<void()> work);
    // Counts bytes toward pending_ until the returned holder (kept by the
    // task) is gone; throws past limits::pending_bytes.
    std::shared_ptr<void> hold(std::size_t bytes);

    // Destroyed in reverse: the worker stops first, then the statements are finalised, then the connection closes.
    boost::optional<ks::sqlite::database_t> connection_;
    // Set once the connection is in place; tasks posted before init read it instead of the optional.
    std::atomic<bool> opened_{false};
    std::unordered_map<std::string, std::unique_ptr<table_statements_t>> cache_;
    std::atomic<std::size_t> pending_{0};  // bytes the posted tasks hold
    ks::util::async_worker_t worker_;
};

}  // namespace ks::store
