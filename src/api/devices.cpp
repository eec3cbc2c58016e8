/*
 * Serves the device records from one handler that dispatches on the HTTP method. GET lists every
 * row, POST inserts or updates one device by uuid, PUT sets aliases for several devices in one
 * transaction, and DELETE removes a list of uuids. Each function parses and checks the JSON body
 * on the calling coroutine, then hands one lambda to db().run so all SQLite work happens on the
 * database thread. It maps the lambda's result to a plain error or an outcome reply. Only PUT
 * writes the alias column.
 */
#include "api/devices.hpp"

#include <boost/json.hpp>

#include "api/database.hpp"
#include "api/records_reply.hpp"

namespace orx::api {
namespace bj = boost::json;

namespace {

// One device as the JSON carries it; both the list and the upsert go through it.
struct DeviceInfo {
    std::string UUID, DeviceName, DeviceAlias, OSVersion, DeviceModel, DeviceGroup;
};

bj::object toJson(const DeviceInfo& d) {
    bj::object o;  // a record: declaration order
    o["uuid"] = d.UUID;
    o["deviceName"] = d.DeviceName;
    o["deviceAlias"] = d.DeviceAlias;
    o["osVersion"] = d.OSVersion;
    o["deviceModel"] = d.DeviceModel;
    o["deviceGroup"] = d.DeviceGroup;
    return o;
}

// Code points, counting a stray byte as one.
std::size_t codePoints(std::string_view s) {
    std::size_t n = 0;
    // UTF-8 continuation bytes (10xxxxxx) are not counted, so each character counts once: the two
    // bytes of "é" give 1, and a three-byte CJK character gives 1.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

asio::awaitable<http::Reply> list(http::Exchange& ex) {
    // Returns nullopt when preparing fails or when stepping ends with anything but SQLITE_DONE, so
    // a half-read table is reported as an error rather than as a short list.
    auto query = [](sqlite3* conn) -> std::optional<bj::array> {
        Statement st(conn,
                     "SELECT uuid, device_name, os_version, device_model, device_group, device_alias FROM devices");
        if (!st.ok()) return std::nullopt;
        bj::array out;
        int rc;
        while ((rc = st.step()) == SQLITE_ROW) {
            auto uuid = st.text(0), name = st.text(1), os = st.text(2), model = st.text(3), group = st.text(4),
                 alias = st.text(5);
            if (!uuid || !name || !os || !model || !group || !alias) continue;  // a NULL column: left out
            // The alias is the sixth selected column but the third JSON field.
            out.push_back(toJson({*uuid, *name, *alias, *os, *model, *group}));
        }
        if (rc != SQLITE_DONE) return std::nullopt;
        return out;
    };
    auto rows = co_await db().run(std::move(query));
    if (!rows) co_return http::plainError(ex.req, http::status::internal_server_error, "Database query error");
    bj::object body;
    body["devices"] = std::move(*rows);
    body["success"] = true;
    co_return jsonOk(ex.req, body);
}

asio::awaitable<http::Reply> upsert(http::Exchange& ex) {
    DeviceInfo d;
    auto doc = json::parseFirstValue(ex.req.body());
    // Each of the six text fields must read; any failure gives the same 400.
    bool ok = doc.has_value();
    if (ok) {
        auto f = json::Fields::of(*doc, "DeviceInfo");
        ok = f && f->text("uuid", d.UUID) && f->text("deviceName", d.DeviceName) &&
             f->text("deviceAlias", d.DeviceAlias) && f->text("osVersion", d.OSVersion) &&
             f->text("deviceModel", d.DeviceModel) && f->text("deviceGroup", d.DeviceGroup);
    }
    if (!ok) co_return http::plainError(ex.req, http::status::bad_request, "Invalid request body");
    // An empty uuid is answered with a failure outcome, not a 400.
    if (d.UUID.empty()) co_return outcome(ex.req, false, "UUID不能为空");
    // ON CONFLICT leaves device_alias out of the update set, so announcing a device again keeps
    // the alias set through PUT.
    auto write = [d](sqlite3* conn) {
        // The alias is never written here: new rows get the empty default.
        Statement st(conn,
                     "INSERT INTO devices (uuid, device_name, os_version, device_model, device_group) "
                     "VALUES (?, ?, ?, ?, ?) ON CONFLICT(uuid) DO UPDATE SET device_name = excluded.device_name, "
                     "os_version = excluded.os_version, device_model = excluded.device_model, "
                     "device_group = excluded.device_group");
        if (!st.ok()) return false;
        st.bind(1, d.UUID).bind(2, d.DeviceName).bind(3, d.OSVersion).bind(4, d.DeviceModel).bind(5, d.DeviceGroup);
        return st.step() == SQLITE_DONE;
    };
    if (!co_await db().run(std::move(write)))
        co_return http::plainError(ex.req, http::status::internal_server_error, "Database upsert error");
    co_return outcome(ex.req, true);
}

asio::awaitable<http::Reply> setAliases(http::Exchange& ex) {
    const auto invalid = [&] { return http::plainError(ex.req, http::status::bad_request, "Invalid alias request"); };
    // 2u << 20 is 2,097,152 bytes; larger bodies are refused before parsing.
    if (ex.req.body().size() > (2u << 20)) co_return invalid();
    auto doc = json::parseFirstValue(ex.req.body());
    if (!doc) co_return invalid();
    auto f = json::Fields::of(*doc, "AliasRequest");
    if (!f) co_return invalid();
    std::vector<std::pair<std::string, std::string>> entries;
    // A missing or null "aliases" leaves the list empty, which is then refused like a malformed
    // body. Every entry must have both text fields.
    if (const bj::value* list = f->find("aliases"); list && !list->is_null()) {
        if (!list->is_array()) co_return invalid();
        for (const auto& item : list->get_array()) {
            auto ef = json::Fields::of(item, "AliasEntry");
            std::string uuid, alias;
            if (!ef || !ef->text("uuid", uuid) || !ef->text("deviceAlias", alias)) co_return invalid();
            entries.emplace_back(std::move(uuid), std::move(alias));
        }
    }
    if (entries.empty()) co_return invalid();
    // Each uuid must be non-empty, and each alias may have at most 128 characters as codePoints
    // counts them.
    for (const auto& [uuid, alias] : entries)
        if (uuid.empty() || codePoints(alias) > 128)
            co_return http::plainError(ex.req, http::status::bad_request, "设备 UUID 不能为空，别名最多 128 字");

    // All or none: one transaction, rolled back on the first miss.
    auto write = [entries](sqlite3* conn) -> std::pair<http::status, const char*> {
        if (!execSql(conn, "BEGIN")) return {http::status::internal_server_error, "Database error"};
        Statement st(conn, "UPDATE devices SET device_alias = ? WHERE uuid = ?");
        auto rollback = [&](http::status s, const char* text) {
            execSql(conn, "ROLLBACK");
            return std::pair<http::status, const char*>{s, text};
        };
        if (!st.ok()) return rollback(http::status::internal_server_error, "Database update error");
        for (const auto& [uuid, alias] : entries) {
            // The one prepared statement is reset and rebound for each entry.
            st.reset();
            st.bind(1, alias).bind(2, uuid);
            if (st.step() != SQLITE_DONE) return rollback(http::status::internal_server_error, "Database update error");
            // A uuid that matches no row changes zero rows; the whole batch is then undone and
            // answered 404.
            if (sqlite3_changes(conn) != 1) return rollback(http::status::not_found, "设备不存在，请刷新列表");
        }
        if (!execSql(conn, "COMMIT")) return rollback(http::status::internal_server_error, "Database commit error");
        return {http::status::ok, nullptr};
    };
    // A null text means success; otherwise the status and text form the error reply.
    auto [status, text] = co_await db().run(std::move(write));
    if (text) co_return http::plainError(ex.req, status, text);
    co_return outcome(ex.req, true);
}

asio::awaitable<http::Reply> remove(http::Exchange& ex) {
    std::vector<std::string> uuids;
    auto doc = json::parseFirstValue(ex.req.body());
    bool ok = doc.has_value();
    if (ok) {
        auto f = json::Fields::of(*doc, "DeleteRequest");
        ok = f.has_value();
        if (ok) {
            // A missing or null "uuids" is accepted as an empty list. A null element becomes an
            // empty uuid, which matches nothing, and any other non-string element fails the body.
            if (const bj::value* list = f->find("uuids"); list && !list->is_null()) {
                ok = list->is_array();
                if (ok)
                    for (const auto& u : list->get_array()) {
                        if (u.is_null()) {
                            uuids.emplace_back();
                        } else if (u.is_string()) {
                            uuids.emplace_back(u.get_string());
                        } else {
                            ok = false;
                        }
                    }
            }
        }
    }
    if (!ok) co_return http::plainError(ex.req, http::status::bad_request, "Invalid request body");
    // With no uuids the database is not touched, and success is still reported.
    if (!uuids.empty()) {
        auto write = [uuids](sqlite3* conn) {
            if (!execSql(conn, "BEGIN")) return false;
            Statement st(conn, "DELETE FROM devices WHERE uuid = ?");
            if (!st.ok()) {
                execSql(conn, "ROLLBACK");
                return false;
            }
            for (const auto& u : uuids) {
                st.reset();
                st.bind(1, u);
                st.step();  // single failures are passed over
            }
            // The result of COMMIT is not checked; once the statement was prepared, the reply is
            // success.
            execSql(conn, "COMMIT");
            return true;
        };
        if (!co_await db().run(std::move(write)))
            co_return http::plainError(ex.req, http::status::internal_server_error, "Database error");
    }
    co_return outcome(ex.req, true);
}

}  // namespace

http::Handler DevicesHandler() {
    return [](http::Exchange& ex) -> asio::awaitable<http::Reply> {
        switch (ex.req.method()) {
            case http::verb::get: co_return co_await list(ex);
            case http::verb::post: co_return co_await upsert(ex);
            case http::verb::put: co_return co_await setAliases(ex);
            case http::verb::delete_: co_return co_await remove(ex);
            default: co_return http::plainError(ex.req, http::status::method_not_allowed, "Method not allowed");
        }
    };
}

}  // namespace orx::api
