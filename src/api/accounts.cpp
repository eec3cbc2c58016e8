/*
 * Stores and checks operator passwords and serves the login endpoint. Passwords are hashed with
 * libsodium's Argon2id and checked either against that hash or, for legacy rows, by a length test
 * and a constant-time compare. Database work goes through db(): the blocking call() on the setup
 * paths and the awaited run() on the login path, where the password check then moves to the worker
 * pool. LoginHandler parses the JSON body, awaits VerifyLogin and, on success, returns a token
 * from GenerateToken.
 */
#include "api/accounts.hpp"

#include <sodium.h>

#include <cstdlib>

#include "api/database.hpp"
#include "api/security.hpp"
#include "http/reply.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/workers.hpp"

namespace orx::api {
namespace {

constexpr std::string_view kHashMarker = "$argon2id$";

}  // namespace

Result<std::string> hashPassword(std::string_view password) {
    // sodium_init may be called repeatedly; only a negative result means libsodium is unusable.
    if (sodium_init() < 0) return fail("libsodium 初始化失败");
    char out[crypto_pwhash_STRBYTES];
    // crypto_pwhash_str writes a NUL-terminated PHC string with its own random salt into out, so
    // the std::string built from it stops at that terminator.
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        return fail("密码哈希失败：内存不足");
    return std::string(out);
}

bool checkStoredPassword(std::string_view stored, std::string_view password) {
    // Only values starting with the Argon2id marker are treated as hashes; anything else falls
    // through to the legacy plain comparison.
    if (stored.starts_with(kHashMarker)) {
        std::string s(stored);  // crypto_pwhash_str_verify wants a terminated string
        return crypto_pwhash_str_verify(s.c_str(), password.data(), password.size()) == 0;
    }
    // An older row holding the password itself.
    if (stored.size() != password.size()) return false;
    // sodium_memcmp needs equal lengths, hence the size check first; with equal sizes, an empty
    // stored value matches only an empty password.
    return stored.empty() || sodium_memcmp(stored.data(), password.data(), stored.size()) == 0;
}

bool HasAnyUser() {
    // COUNT(*) always yields one row, so a step that doesn't return SQLITE_ROW is reported as a
    // database error.
    auto count = db().call([](sqlite3* conn) -> Result<long long> {
        if (!conn) return fail(kDatabaseClosed);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(conn, "SELECT COUNT(*) FROM users", -1, &st, nullptr) != SQLITE_OK)
            return fail(sqliteError(conn));
        Result<long long> r = fail(sqliteError(conn));
        if (sqlite3_step(st) == SQLITE_ROW) r = sqlite3_column_int64(st, 0);
        else r = fail(sqliteError(conn));
        sqlite3_finalize(st);
        return r;
    });
    // A failed count is logged and ends the process instead of being returned as a guess.
    if (!count) {
        log::line("检查用户数量失败:" + count.error().message);
        std::exit(1);
    }
    return *count > 0;
}

Status CreateInitialDesktopUser(std::string_view username, std::string_view password) {
    // Limits are in bytes: the trimmed name must be 1–128 and the password 8–256, e.g. a 6-byte
    // password is rejected before any hashing.
    std::string name(text::trimSpace(username));
    if (name.empty() || name.size() > 128 || password.size() < 8 || password.size() > 256)
        return fail("用户名不能为空，密码长度须为 8–256 个字符");
    // Hashing happens here, on the caller's thread, before the database call.
    auto stored = hashPassword(password);
    if (!stored) return std::unexpected(stored.error());
    return db().call([&](sqlite3* conn) -> Status {
        if (!conn) return fail(kDatabaseClosed);
        sqlite3_stmt* st = nullptr;
        // The NOT EXISTS guard puts the emptiness check and the insert in one statement, so of two
        // concurrent setups at most one row is written.
        const char* sql =
            "INSERT INTO users (username, password) SELECT ?, ? WHERE NOT EXISTS (SELECT 1 FROM users)";
        if (sqlite3_prepare_v2(conn, sql, -1, &st, nullptr) != SQLITE_OK) return fail(sqliteError(conn));
        sqlite3_bind_text(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, stored->data(), static_cast<int>(stored->size()), SQLITE_TRANSIENT);
        int rc = sqlite3_step(st);
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) return fail(sqliteError(conn));
        // sqlite3_changes is 1 when the row went in and 0 when an account already existed, which
        // becomes the already-created error.
        if (sqlite3_changes(conn) == 1) return {};
        return fail("初始账号已创建，请登录");
    });
}

asio::awaitable<bool> VerifyLogin(std::string username, std::string password) {
    // The lambda copies username because it runs on the database thread; nullopt means no matching
    // row, and an error Result means the query failed.
    auto lookup = [username](sqlite3* conn) -> std::optional<Result<std::string>> {
        if (!conn) return Result<std::string>(fail(kDatabaseClosed));
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(conn, "SELECT password FROM users WHERE username = ?", -1, &st, nullptr) != SQLITE_OK)
            return Result<std::string>(fail(sqliteError(conn)));
        sqlite3_bind_text(st, 1, username.data(), static_cast<int>(username.size()), SQLITE_TRANSIENT);
        std::optional<Result<std::string>> r;
        int rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) {
            auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            // The length comes from sqlite3_column_bytes, so the copy doesn't depend on NUL
            // termination; a NULL column becomes an empty string.
            r = Result<std::string>(std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, 0))));
        } else if (rc != SQLITE_DONE) {
            r = Result<std::string>(fail(sqliteError(conn)));
        }
        sqlite3_finalize(st);
        return r;  // nullopt: no such user
    };
    auto row = co_await db().run(std::move(lookup));
    // An unknown user and a wrong password both yield false, so the reply doesn't reveal which one
    // happened.
    if (!row) co_return false;
    if (!*row) {
        log::line("数据库查询错误: " + row->error().message);
        co_return false;
    }
    // The stored text and the password are moved into the task, so it owns them while it runs on
    // the worker pool, away from the database thread.
    auto check = [stored = std::move(**row), password = std::move(password)] {
        return checkStoredPassword(stored, password);
    };
    co_return co_await runOn(workerPool().get_executor(), std::move(check));
}

http::Handler LoginHandler() {
    return [](http::Exchange& ex) -> asio::awaitable<http::Reply> {
        // Only POST is accepted; any other method gets 405.
        if (ex.req.method() != http::verb::post)
            co_return http::plainError(ex.req, http::status::method_not_allowed, "Method not allowed");
        std::string username, password;
        // parseFirstValue reads the first JSON value of the body; any parse or field failure gives
        // 400 before the database is touched.
        auto doc = json::parseFirstValue(ex.req.body());
        bool ok = doc.has_value();
        if (ok) {
            auto f = json::Fields::of(*doc, "LoginRequest");
            ok = f && f->text("username", username) && f->text("password", password);
        }
        if (!ok) co_return http::plainError(ex.req, http::status::bad_request, "Invalid JSON body");
        if (!co_await VerifyLogin(username, password))
            co_return http::reply(ex.req, http::status::unauthorized,
                                  R"({"message":"用户名或密码错误","success":false})"
                                  "\n",
                                  "application/json");
        // A token is issued only after verification succeeded; a signing failure is logged and
        // gives 500.
        auto token = GenerateToken(username);
        if (!token) {
            log::f("为用户 {} 签名 token 时出错: {}", username, token.error().message);
            co_return http::plainError(ex.req, http::status::internal_server_error, "Failed to generate token");
        }
        boost::json::object body;
        body["message"] = "Login successful";
        body["success"] = true;
        body["token"] = *token;
        co_return http::reply(ex.req, http::status::ok, json::write(body) + "\n", "application/json");
    };
}

}  // namespace orx::api
