// The one SQLite database "orx.db" and the thread that owns its connection.
//
// Every statement runs on the database thread: coroutines await run(), other
// threads (start-up, the desktop bridge) use call(). The connection is opened
// once by OpenDB and closed by the host's stop.
#pragma once
#include <sqlite3.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <string>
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

}  // namespace orx::api
