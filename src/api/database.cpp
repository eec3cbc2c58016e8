/*
 * Owns the one SQLite connection on a dedicated thread. The constructor starts an io_context loop
 * that a work guard keeps alive, and open, close and isOpen each block the caller until their task
 * has run on that thread. Opening creates the tables, adds the device_alias column to older files,
 * seeds a default device group into an empty group table and creates the log table with its index.
 * The helpers exec and scalar run raw SQL and turn SQLite failures into error results.
 */
#include "api/database.hpp"

#include "util/log.hpp"

namespace orx::api {
namespace {

// Runs one or more statements. The error text is SQLite's own message when it gives one, else the
// connection's last error, and the message buffer is freed either way.
Status exec(sqlite3* conn, const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(conn, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        std::string text = msg ? msg : sqlite3_errmsg(conn);
        sqlite3_free(msg);
        return fail(text);
    }
    return {};
}

// One integer from a query, or the error.
Result<long long> scalar(sqlite3* conn, const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn, sql, -1, &st, nullptr) != SQLITE_OK) return fail(sqliteError(conn));
    long long v = 0;
    // A query that returns no row (SQLITE_DONE) counts as a failure, just like a step error.
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        v = sqlite3_column_int64(st, 0);
    } else {
        std::string e = sqliteError(conn);
        sqlite3_finalize(st);
        return fail(e);
    }
    sqlite3_finalize(st);
    return v;
}

constexpr const char* kCreateUsers = R"(CREATE TABLE IF NOT EXISTS users (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT UNIQUE NOT NULL,
    password TEXT NOT NULL
))";

constexpr const char* kCreateGroups = R"(CREATE TABLE IF NOT EXISTS device_groups (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    group_name TEXT UNIQUE NOT NULL,
    bind_script TEXT,
    bind_ui TEXT
))";

constexpr const char* kCreateDevices = R"(CREATE TABLE IF NOT EXISTS devices (
    uuid TEXT PRIMARY KEY,
    device_name TEXT,
    os_version TEXT,
    device_model TEXT,
    device_group TEXT
))";

constexpr const char* kCreateLogs = R"(CREATE TABLE IF NOT EXISTS device_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    uuid TEXT NOT NULL,
    log_text TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_device_logs_uuid ON device_logs(uuid);)";

}  // namespace

bool execSql(sqlite3* conn, const char* sql) {
    return conn && sqlite3_exec(conn, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::string sqliteError(sqlite3* conn) { return conn ? sqlite3_errmsg(conn) : kDatabaseClosed; }

// Members are built in declaration order, so the work guard exists before the thread calls run()
// and the loop does not return at once for lack of work.
Database::Database() : work_(ioc_.get_executor()), thread_([this] { ioc_.run(); }) {}

Database::~Database() {
    // The connection is closed while the loop still runs; only then is the guard dropped, the loop
    // stopped and the thread joined.
    close();
    work_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
}

Status Database::open(const std::string& path) {
    return runBlocking(ioc_.get_executor(), [this, path] { return openOnThread(path); });
}

Status Database::openOnThread(const std::string& path) {
    // Opening again replaces an existing connection.
    if (conn_) {
        sqlite3_close_v2(conn_);
        conn_ = nullptr;
    }
    sqlite3* conn = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        std::string e = conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc);
        sqlite3_close_v2(conn);
        return fail("unable to open database file " + path + ": " + e);
    }
    // After a failure further on the handle stays open; the host's stop closes it.
    conn_ = conn;
    if (auto s = exec(conn, kCreateUsers); !s) return s;
    if (auto s = exec(conn, kCreateGroups); !s) return s;
    if (auto s = exec(conn, kCreateDevices); !s) return s;

    // Files made before the alias column existed get it added with an empty default, so every row
    // has a non-NULL alias.
    auto alias = scalar(conn, "SELECT COUNT(*) FROM pragma_table_info('devices') WHERE name = 'device_alias'");
    if (!alias) return std::unexpected(alias.error());
    if (*alias == 0) {
        if (auto s = exec(conn, "ALTER TABLE devices ADD COLUMN device_alias TEXT NOT NULL DEFAULT ''"); !s) return s;
    }

    auto groups = scalar(conn, "SELECT COUNT(*) FROM device_groups");
    // A failed count is treated as zero, and a failed seed is only logged and does not fail the
    // open.
    if (groups.value_or(0) == 0) {
        auto s = exec(conn, "INSERT INTO device_groups (group_name, bind_script, bind_ui) VALUES ('默认分组', '', '')");
        if (!s) log::line("创建默认设备组失败: " + s.error().message);
    }

    if (auto s = exec(conn, kCreateLogs); !s) return s;
    log::line("SQLite 数据库初始化成功。");
    return {};
}

void Database::close() {
    // When called from the database thread itself, close returns without closing.
    if (thread_.get_id() == std::this_thread::get_id()) return;
    runBlocking(ioc_.get_executor(), [this] {
        if (conn_) sqlite3_close_v2(conn_);
        conn_ = nullptr;
    });
}

bool Database::isOpen() {
    return runBlocking(ioc_.get_executor(), [this] { return conn_ != nullptr; });
}

Database& db() {
    static Database d;
    return d;
}

Status OpenDB(const std::string& path) { return db().open(path); }

}  // namespace orx::api
