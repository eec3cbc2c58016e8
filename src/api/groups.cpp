/*
 * Handles the group endpoint by method: GET lists every group newest id first, POST adds a new
 * group, PUT adds or updates one keyed by its name, and DELETE removes one and clears it from its
 * devices. Each handler first decodes the JSON body or the query string. It then hands db().run a
 * lambda holding its own copy of the inputs, runs that lambda against the SQLite connection, and
 * awaits the result. Application-level results are answered through outcome, and malformed input
 * or database faults through plainError.
 */
#include "api/groups.hpp"

#include <boost/json.hpp>

#include "api/database.hpp"
#include "api/records_reply.hpp"

namespace orx::api {
namespace bj = boost::json;

namespace {

// Stored as the bound script when a POST leaves bind_script empty.
constexpr const char* kNoScript = "未绑定脚本";

struct DeviceGroup {
    std::int64_t ID = 0;
    std::string GroupName, BindScript, BindUI;
};

// Returns false as soon as parsing or any field read fails, so g may be left partly filled; all
// four fields must be read for true.
bool decode(std::string_view body, DeviceGroup& g) {
    auto doc = json::parseFirstValue(body);
    if (!doc) return false;
    auto f = json::Fields::of(*doc, "DeviceGroup");
    return f && f->integer("id", g.ID) && f->text("group_name", g.GroupName) && f->text("bind_script", g.BindScript) &&
           f->text("bind_ui", g.BindUI);
}

asio::awaitable<http::Reply> list(http::Exchange& ex) {
    // Returns nullopt on a prepare failure or when stepping ends in anything but SQLITE_DONE, so
    // an error partway through the scan gives a 500 rather than a shortened list.
    auto query = [](sqlite3* conn) -> std::optional<bj::array> {
        Statement st(conn, "SELECT id, group_name, bind_script, bind_ui FROM device_groups ORDER BY id DESC");
        if (!st.ok()) return std::nullopt;
        bj::array out;
        int rc;
        while ((rc = st.step()) == SQLITE_ROW) {
            auto name = st.text(1), script = st.text(2), ui = st.text(3);
            if (!name || !script || !ui) continue;  // a NULL binding: left out
            bj::object o;
            o["id"] = st.integer(0);
            o["group_name"] = *name;
            o["bind_script"] = *script;
            o["bind_ui"] = *ui;
            out.push_back(std::move(o));
        }
        if (rc != SQLITE_DONE) return std::nullopt;
        return out;
    };
    auto rows = co_await db().run(std::move(query));
    if (!rows) co_return http::plainError(ex.req, http::status::internal_server_error, "Database query error");
    bj::object body;
    body["groups"] = std::move(*rows);
    body["success"] = true;
    co_return jsonOk(ex.req, body);
}

asio::awaitable<http::Reply> create(http::Exchange& ex) {
    DeviceGroup g;
    if (!decode(ex.req.body(), g)) co_return http::plainError(ex.req, http::status::bad_request, "Invalid request body");
    if (g.GroupName.empty()) co_return outcome(ex.req, false, "分组名称不能为空");
    if (g.BindScript.empty()) g.BindScript = kNoScript;
    // g is captured by value, so the database work owns its own copy of the group.
    auto insert = [g](sqlite3* conn) {
        Statement st(conn, "INSERT INTO device_groups (group_name, bind_script, bind_ui) VALUES (?, ?, ?)");
        if (!st.ok()) return false;
        st.bind(1, g.GroupName).bind(2, g.BindScript).bind(3, g.BindUI);
        return st.step() == SQLITE_DONE;
    };
    // Any insert failure, a duplicate name or another database error, gets the same false outcome.
    if (!co_await db().run(std::move(insert))) co_return outcome(ex.req, false, "新建失败，分组名称可能已存在");
    co_return outcome(ex.req, true, "新建成功");
}

asio::awaitable<http::Reply> save(http::Exchange& ex) {
    DeviceGroup g;
    // Unlike create, an empty bind_script is stored as sent rather than replaced with the
    // placeholder, and an empty name is a 400 rather than a false outcome.
    if (!decode(ex.req.body(), g) || g.GroupName.empty())
        co_return http::plainError(ex.req, http::status::bad_request, "Invalid group");
    // ON CONFLICT(group_name) needs a unique constraint on group_name, so a new name inserts a row
    // and an existing one rewrites only its two bindings; the id in the body is never used here.
    auto upsert = [g](sqlite3* conn) {
        // An existing group keeps its id; its name never changes.
        Statement st(conn,
                     "INSERT INTO device_groups (group_name, bind_script, bind_ui) VALUES (?, ?, ?) "
                     "ON CONFLICT(group_name) DO UPDATE SET bind_script = excluded.bind_script, "
                     "bind_ui = excluded.bind_ui");
        if (!st.ok()) return false;
        st.bind(1, g.GroupName).bind(2, g.BindScript).bind(3, g.BindUI);
        return st.step() == SQLITE_DONE;
    };
    if (!co_await db().run(std::move(upsert)))
        co_return http::plainError(ex.req, http::status::internal_server_error, "更新分组失败");
    co_return outcome(ex.req, true, "保存成功");
}

asio::awaitable<http::Reply> remove(http::Exchange& ex) {
    std::string name = ex.query("group_name");
    if (name.empty()) co_return outcome(ex.req, false, "分组名称不能为空");
    // Deleting a name that matches no row still steps to SQLITE_DONE, so it is answered as a
    // success.
    auto write = [name](sqlite3* conn) {
        Statement del(conn, "DELETE FROM device_groups WHERE group_name = ?");
        if (!del.ok()) return false;
        del.bind(1, name);
        if (del.step() != SQLITE_DONE) return false;
        // Its devices become ungrouped; a failure here is not reported.
        Statement ungroup(conn, "UPDATE devices SET device_group = '' WHERE device_group = ?");
        if (ungroup.ok()) {
            ungroup.bind(1, name);
            ungroup.step();
        }
        return true;
    };
    if (!co_await db().run(std::move(write))) co_return outcome(ex.req, false, "删除失败");
    co_return outcome(ex.req, true, "删除成功");
}

}  // namespace

// Methods other than these four get 405.
http::Handler GroupsHandler() {
    return [](http::Exchange& ex) -> asio::awaitable<http::Reply> {
        switch (ex.req.method()) {
            case http::verb::get: co_return co_await list(ex);
            case http::verb::post: co_return co_await create(ex);
            case http::verb::put: co_return co_await save(ex);
            case http::verb::delete_: co_return co_await remove(ex);
            default: co_return http::plainError(ex.req, http::status::method_not_allowed, "Method not allowed");
        }
    };
}

}  // namespace orx::api
