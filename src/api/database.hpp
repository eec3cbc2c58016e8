// The one SQLite database "orx.db" and the thread that owns its connection.
//
// Every statement runs on the database thread: coroutines await run(), other
// threads (start-up, the desktop bridge) use call(). The connection is opened
// once by OpenDB and closed by the host's stop.
#pragma once
#include <sqlite3.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "util/error.hpp"
#include "util/workers.hpp"

namespace orx::api {

class Database {
public:
    Database();
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Opens the file and brings it to the current schema.
    Status open(const std::string& path);
    // Closes the connection; later statements fail with "sql: database is closed".
    void close();
    bool isOpen();

    // Runs f(sqlite3*) on the database thread; f gets nullptr once closed.
    template <class F>
    auto run(F f) -> asio::awaitable<std::invoke_result_t<F&, sqlite3*>> {
        auto task = [this, f = std::move(f)]() mutable { return f(conn_); };
        co_return co_await runOn(ioc_.get_executor(), std::move(task));
    }
    // Queues f(sqlite3*) on the database thread without waiting for it.
    template <class F>
    void post(F f) {
        asio::post(ioc_, [this, f = std::move(f)]() mutable { f(conn_); });
    }
    template <class F>
    auto call(F f) -> std::invoke_result_t<F&, sqlite3*> {
        return runBlocking(ioc_.get_executor(), [this, f = std::move(f)]() mutable { return f(conn_); });
    }

private:
    Status openOnThread(const std::string& path);

    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    sqlite3* conn_ = nullptr;  // touched only on thread_
};

// The process's database handle.
Database& db();

// Opens "orx.db" (or another path) as the process's database handle.
Status OpenDB(const std::string& path);

inline constexpr const char* kDatabaseClosed = "sql: database is closed";

// The connection's last error text.
std::string sqliteError(sqlite3* conn);

// A prepared statement, finalized when it goes out of scope. Use on the
// database thread only.
class Statement {
public:
    Statement(sqlite3* conn, const char* sql) {
        if (conn && sqlite3_prepare_v2(conn, sql, -1, &st_, nullptr) != SQLITE_OK) st_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(st_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return st_ != nullptr; }
    Statement& bind(int i, std::string_view text) {
        sqlite3_bind_text(st_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    int step() { return sqlite3_step(st_); }
    void reset() {
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
    }
    // A text column; nullopt for NULL.
    std::optional<std::string> text(int col) const {
        if (sqlite3_column_type(st_, col) == SQLITE_NULL) return std::nullopt;
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
        return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st_, col)));
    }
    std::int64_t integer(int col) const { return sqlite3_column_int64(st_, col); }

private:
    sqlite3_stmt* st_ = nullptr;
};

// Runs one statement without results; false on failure.
bool execSql(sqlite3* conn, const char* sql);

}  // namespace orx::api
