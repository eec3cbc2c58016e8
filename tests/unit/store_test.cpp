/*
 * Checks the SQLite store against real database files in a temporary directory. OpenDB creates the
 * schema and a default device group, migrates an older devices table and reports open failures.
 * CreateInitialDesktopUser and VerifyLogin are checked on the first account. OpenDB sets up the
 * handle that db() returns; tests close it before reopening the file or before RawDb inspects the
 * file with plain sqlite3 calls.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "api/accounts.hpp"
#include "api/database.hpp"
#include "support/test_support.hpp"

namespace orx::api {
namespace {

// Direct access to a database file, as an older installation left it.
struct RawDb {
    // Opens its own sqlite3 connection, apart from the one db() returns, so a file can be prepared
    // before OpenDB runs or inspected after it.
    explicit RawDb(const std::string& path) { sqlite3_open(path.c_str(), &conn); }
    ~RawDb() { sqlite3_close(conn); }
    void exec(const std::string& sql) { ASSERT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql; }
    // Returns the first column of each row as text, with SQL NULL shown as "NULL"; a concatenation
    // with any NULL part is NULL in SQLite and so also reads as "NULL".
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> out;
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) {
            auto* t = sqlite3_column_text(st, 0);
            out.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
        }
        sqlite3_finalize(st);
        return out;
    }
    sqlite3* conn = nullptr;
};

// Runs the VerifyLogin coroutine on a private io_context; run() returns once the coroutine
// finishes, and the future then holds its result.
bool verify(const std::string& user, const std::string& pass) {
    boost::asio::io_context ioc;
    auto f = boost::asio::co_spawn(ioc, VerifyLogin(user, pass), boost::asio::use_future);
    ioc.run();
    return f.get();
}

class StoreTest : public ::testing::Test {
protected:
    // Closing the store after each test means no test inherits a handle to an earlier test's file.
    void TearDown() override { db().close(); }
    std::string path() const { return (dir.path / "orx.db").string(); }
    test::TempDir dir;
};

}  // namespace

TEST_F(StoreTest, FreshFileGetsTheSchemaAndTheDefaultGroup) {
    ASSERT_TRUE(OpenDB(path()));
    db().close();
    RawDb raw(path());
    // A fresh file holds exactly four tables and one index, and devices has these six columns in
    // this order.
    EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE type IN ('table','index') AND name NOT LIKE 'sqlite_%' ORDER BY name"),
              (std::vector<std::string>{"device_groups", "device_logs", "devices", "idx_device_logs_uuid", "users"}));
    EXPECT_EQ(raw.column("SELECT name FROM pragma_table_info('devices')"),
              (std::vector<std::string>{"uuid", "device_name", "os_version", "device_model", "device_group", "device_alias"}));
    // The default group is stored with empty bind_script and bind_ui, not NULL; a NULL in either
    // would make the whole row read "NULL".
    EXPECT_EQ(raw.column("SELECT group_name || '|' || bind_script || '|' || bind_ui FROM device_groups"),
              (std::vector<std::string>{"默认分组||"}));
    // created_at is filled by a column default, since the insert names only uuid and log_text.
    raw.exec("INSERT INTO device_logs (uuid, log_text) VALUES ('d', 'x')");
    auto created = raw.column("SELECT created_at FROM device_logs");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].size(), 19u);  // 2025-01-31 08:05:09
}

TEST_F(StoreTest, OlderFileIsMigratedOnceAndGroupsAreRespected) {
    {
        RawDb raw(path());
        raw.exec("CREATE TABLE devices (uuid TEXT PRIMARY KEY, device_name TEXT, os_version TEXT, device_model TEXT, device_group TEXT)");
        raw.exec("INSERT INTO devices (uuid, device_name) VALUES ('d1', 'phone')");
        raw.exec("CREATE TABLE device_groups (id INTEGER PRIMARY KEY AUTOINCREMENT, group_name TEXT UNIQUE NOT NULL, bind_script TEXT, bind_ui TEXT)");
        raw.exec("INSERT INTO device_groups (group_name) VALUES ('lab')");
    }
    // Opening twice shows the migration runs once: the second open must find the added column and
    // not fail.
    for (int start = 0; start < 2; ++start) {
        ASSERT_TRUE(OpenDB(path()));
        db().close();
    }
    RawDb raw(path());
    // The result "d1::" shows that device_alias was added and set to an empty string, not NULL,
    // for the existing row.
    EXPECT_EQ(raw.column("SELECT uuid || ':' || device_alias || ':' FROM devices"), (std::vector<std::string>{"d1::"}));
    // An existing group keeps the default group from being added.
    EXPECT_EQ(raw.column("SELECT group_name FROM device_groups"), (std::vector<std::string>{"lab"}));
    // With every group deleted, the next OpenDB puts the default group back.
    raw.exec("DELETE FROM device_groups");
    db().close();
    ASSERT_TRUE(OpenDB(path()));
    db().close();
    EXPECT_EQ(raw.column("SELECT group_name FROM device_groups"), (std::vector<std::string>{"默认分组"}));
}

TEST_F(StoreTest, OpenFailuresAreReturned) {
    // A path inside a missing folder fails with SQLite's open error text in the message.
    auto s = OpenDB((dir.path / "no-such-folder" / "orx.db").string());
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message.find("unable to open database file"), std::string::npos);
    {
        RawDb raw(path());
        raw.exec("CREATE TABLE device_logs (id INTEGER)");
        raw.exec("CREATE VIEW idx_device_logs_uuid AS SELECT 1");  // the index name is taken
    }
    // With a view already holding the index name, creating the index fails and the error names it.
    s = OpenDB(path());
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message.find("idx_device_logs_uuid"), std::string::npos) << s.error().message;
    db().close();
    RawDb raw(path());
    // Even after that failure the file holds the default group, so the steps that ran before the
    // index are not undone.
    EXPECT_EQ(raw.column("SELECT group_name FROM device_groups"), (std::vector<std::string>{"默认分组"}));
}

TEST_F(StoreTest, FirstAccountLimitsAndOnlyOnce) {
    ASSERT_TRUE(OpenDB(path()));
    EXPECT_FALSE(HasAnyUser());
    // Every refusal below gets this one message.
    const std::string limits = "用户名不能为空，密码长度须为 8–256 个字符";
    struct Case {
        std::string user, pass;
        bool ok;
    } refused[] = {
        {"", "password", false}, {" \t", "password", false}, {std::string(129, 'u'), "password", false},
        {"u", std::string(7, 'p'), false}, {"u", std::string(257, 'p'), false},
    };
    // Refused: an empty or whitespace-only username, a 129-character username, and passwords of 7
    // and 257 characters.
    for (const auto& c : refused) {
        auto s = CreateInitialDesktopUser(c.user, c.pass);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message, limits);
    }
    EXPECT_FALSE(HasAnyUser());
    // The username is trimmed to 128 'u' before the limit check. The three-character password
    // passes the 8 minimum because length is counted in bytes.
    ASSERT_TRUE(CreateInitialDesktopUser("  " + std::string(128, 'u') + " ", "中文密"));  // 9 bytes
    EXPECT_TRUE(HasAnyUser());
    // Once any user exists, further first accounts are refused with a different message.
    auto again = CreateInitialDesktopUser("other", "password2");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "初始账号已创建，请登录");

    const std::string name(128, 'u');
    // The stored name is the trimmed one and login does not trim, so a leading space fails, as do
    // a shorter password and the refused second account.
    EXPECT_TRUE(verify(name, "中文密"));
    EXPECT_FALSE(verify(" " + name, "中文密"));
    EXPECT_FALSE(verify(name, "中文"));
    EXPECT_FALSE(verify("other", "password2"));
    db().close();
    RawDb raw(path());
    auto stored = raw.column("SELECT password FROM users");
    ASSERT_EQ(stored.size(), 1u);
    // The password is stored as an argon2id hash, not as given.
    EXPECT_TRUE(stored[0].starts_with("$argon2id$"));
}

TEST_F(StoreTest, ParallelFirstAccountsCreateOne) {
    ASSERT_TRUE(OpenDB(path()));
    std::vector<std::thread> threads;
    std::atomic<int> created{0};
    // Four threads race to create the first account and exactly one may succeed, so the existence
    // check and the insert must not interleave.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] { created += CreateInitialDesktopUser("user" + std::to_string(i), "password1").has_value(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(created.load(), 1);
}

TEST_F(StoreTest, LegacyPlainRowsStillLogIn) {
    ASSERT_TRUE(OpenDB(path()));
    db().close();
    {
        RawDb raw(path());
        // A plain-text password written straight into users must still log in.
        raw.exec("INSERT INTO users (username, password) VALUES ('admin', 'plain-pass')");
    }
    ASSERT_TRUE(OpenDB(path()));
    // Matching is exact: a letter-case change in either field, a trailing space or an empty
    // password fails.
    EXPECT_TRUE(verify("admin", "plain-pass"));
    EXPECT_FALSE(verify("admin", "plain-pasS"));
    EXPECT_FALSE(verify("admin", "plain-pass "));
    EXPECT_FALSE(verify("Admin", "plain-pass"));
    EXPECT_FALSE(verify("admin", ""));
}

}  // namespace orx::api
