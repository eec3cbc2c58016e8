#include "api/logs.hpp"

#include <boost/json.hpp>

#include "api/database.hpp"
#include "api/records_reply.hpp"

namespace orx::api {
namespace bj = boost::json;

namespace {

asio::awaitable<http::Reply> read(http::Exchange& ex) {
    std::string uuid = ex.query("uuid");
    if (uuid.empty()) co_return http::plainError(ex.req, http::status::bad_request, "uuid is required");
    auto query = [uuid](sqlite3* conn) -> std::optional<bj::array> {
        Statement st(conn,
                     "SELECT log_text, created_at FROM (SELECT log_text, datetime(created_at, 'localtime') AS "
                     "created_at FROM device_logs WHERE uuid = ? ORDER BY id DESC LIMIT 1000) ORDER BY created_at ASC");
        if (!st.ok()) return std::nullopt;
        st.bind(1, uuid);
        bj::array out;
        int rc;
        while ((rc = st.step()) == SQLITE_ROW) {
            auto text = st.text(0), at = st.text(1);
            if (!text || !at) continue;  // a NULL time: left out
            bj::object o;
            o["log_text"] = *text;
            o["created_at"] = *at;
            out.push_back(std::move(o));
        }
        if (rc != SQLITE_DONE) return std::nullopt;
        return out;
    };
    auto rows = co_await db().run(std::move(query));
    if (!rows) co_return http::plainError(ex.req, http::status::internal_server_error, "Database query error");
    bj::object body;
    body["logs"] = std::move(*rows);
    body["success"] = true;
    co_return jsonOk(ex.req, body);
}

asio::awaitable<http::Reply> store(http::Exchange& ex) {
    std::string uuid, line;
    auto doc = json::parseFirstValue(ex.req.body());
    bool ok = doc.has_value();
    if (ok) {
        auto f = json::Fields::of(*doc, "LogRequest");
        ok = f && f->text("uuid", uuid) && f->text("log", line);
    }
    if (!ok) co_return http::plainError(ex.req, http::status::bad_request, "Invalid request body");
    if (uuid.empty() || line.empty()) co_return outcome(ex.req, false, "uuid and log are required");
    auto insert = [uuid, line](sqlite3* conn) {
        Statement st(conn, "INSERT INTO device_logs (uuid, log_text) VALUES (?, ?)");
        if (!st.ok()) return false;
        st.bind(1, uuid).bind(2, line);
        return st.step() == SQLITE_DONE;
    };
    if (!co_await db().run(std::move(insert)))
        co_return http::plainError(ex.req, http::status::internal_server_error, "Database insert error");
    // Trimming runs later on the database thread; the answer does not wait.
    db().post([uuid](sqlite3* conn) {
        Statement st(conn,
                     "DELETE FROM device_logs WHERE uuid = ?1 AND id NOT IN "
                     "(SELECT id FROM device_logs WHERE uuid = ?1 ORDER BY id DESC LIMIT 1000)");
        if (!st.ok()) return;
        st.bind(1, uuid);
        st.step();
    });
    co_return outcome(ex.req, true);
}

asio::awaitable<http::Reply> clear(http::Exchange& ex) {
    std::string uuid = ex.query("uuid");
    if (uuid.empty()) co_return http::plainError(ex.req, http::status::bad_request, "uuid is required");
    auto del = [uuid](sqlite3* conn) {
        Statement st(conn, "DELETE FROM device_logs WHERE uuid = ?");
        if (!st.ok()) return false;
        st.bind(1, uuid);
        return st.step() == SQLITE_DONE;
    };
    if (!co_await db().run(std::move(del)))
        co_return http::plainError(ex.req, http::status::internal_server_error, "Database delete error");
    co_return outcome(ex.req, true);
}

}  // namespace

http::Handler LogsHandler() {
    return [](http::Exchange& ex) -> asio::awaitable<http::Reply> {
        switch (ex.req.method()) {
            case http::verb::get: co_return co_await read(ex);
            case http::verb::post: co_return co_await store(ex);
            case http::verb::delete_: co_return co_await clear(ex);
            default: co_return http::plainError(ex.req, http::status::method_not_allowed, "Method not allowed");
        }
    };
}

}  // namespace orx::api
