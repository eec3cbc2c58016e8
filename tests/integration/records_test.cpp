// Device records, groups and log lines through the real handler on a real
// socket, with the database in a temporary folder.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/json.hpp>

#include "api/database.hpp"
#include "api/security.hpp"
#include "http/routes.hpp"
#include "signaling/hub.hpp"
#include "support/test_support.hpp"

namespace orx {
namespace {

namespace bj = boost::json;
using Headers = std::map<std::string, std::string>;

// Drives the device, group and log endpoints end to end over a real port, with a fresh SQLite
// database in a temporary folder for each test. Setup builds the HTTP handler on a signaling hub's
// handler and keeps an operator bearer token that the call helper attaches to every request.
// Table-driven cases check exact status codes and reply bodies. The sql and count helpers then
// reach the database directly, to plant rows the API would not create and to check rows it does
// not return.
class Records : public ::testing::Test {
protected:
    void SetUp() override {
        // Keys are installed before anything else because the token built at the end of setup is
        // generated with them.
        test::installTestKeys();
        ASSERT_TRUE(api::OpenDB((dir.path / "orx.db").string()));
        hub = std::make_shared<signaling::SignalingServer>();
        auto h = http::newHTTPHandler(hub->handler());
        ASSERT_TRUE(h);
        // The handler is moved out of the optional into the server, and every request goes to that
        // server's port.
        served = std::make_unique<test::ServedHandler>(std::move(*h));
        auth = {{"Authorization", "Bearer " + *api::GenerateToken("operator")}};
    }
    void TearDown() override {
        // The server is stopped before the database closes, so no handler is left running on a
        // closed connection.
        served.reset();
        api::db().close();
    }
    // Every request sent through call carries the token; the 401 check calls test::request
    // directly, with no headers.
    test::Response call(const std::string& method, const std::string& target, const std::string& body = "") {
        return test::request(served->port(), method, target, auth, body);
    }
    // Runs SQL against the station's own connection (on its thread).
    void sql(const std::string& statement) {
        // The lambda captures by reference; db().call returns its result, so the statement text
        // outlives the call. The statement is printed when the call fails.
        ASSERT_TRUE(api::db().call([&](sqlite3* c) { return api::execSql(c, statement.c_str()); })) << statement;
    }
    int count(const std::string& query) {
        return api::db().call([&](sqlite3* c) {
            api::Statement st(c, query.c_str());
            // Reads only the first column of the first row and gives -1 when there is no row,
            // which a real count of zero never returns.
            return st.step() == SQLITE_ROW ? static_cast<int>(st.integer(0)) : -1;
        });
    }

    // Declared first, so it is built before, and destroyed after, the database path that depends
    // on it.
    test::TempDir dir;
    std::shared_ptr<signaling::SignalingServer> hub;
    std::unique_ptr<test::ServedHandler> served;
    Headers auth;
};

}  // namespace

TEST_F(Records, Devices) {
    EXPECT_EQ(call("GET", "/api/devices").body, "{\"devices\":[],\"success\":true}\n");
    EXPECT_EQ(test::request(served->port(), "GET", "/api/devices").status, 401);

    struct Case {
        std::string method, body;
        int status;
        std::string reply;
    } cases[] = {
        {"POST", "not json", 400, "Invalid request body\n"},
        {"POST", R"({"deviceName":"x"})", 200, "{\"message\":\"UUID不能为空\",\"success\":false}\n"},
        {"POST", R"({"uuid":"d1","deviceName":"iPhone","osVersion":"17.2","deviceModel":"iPhone15,2","deviceGroup":"lab","deviceAlias":"ignored"})", 200, "{\"success\":true}\n"},
        {"POST", R"({"uuid":"d2","deviceName":"iPad"})", 200, "{\"success\":true}\n"},
        {"PUT", R"({"aliases":[]})", 400, "Invalid alias request\n"},
        {"PUT", R"({"aliases":[{"uuid":"","deviceAlias":"a"}]})", 400, "设备 UUID 不能为空，别名最多 128 字\n"},
        {"PUT", R"({"aliases":[{"uuid":"d1","deviceAlias":")" + std::string(129 * 3, 'x').replace(0, 387, [] { std::string s; for (int i = 0; i < 129; ++i) s += "机"; return s; }()) + R"("}]})", 400, "设备 UUID 不能为空，别名最多 128 字\n"},
        {"PUT", R"({"aliases":[{"uuid":"d1","deviceAlias":"first"},{"uuid":"nope","deviceAlias":"x"}]})", 404, "设备不存在，请刷新列表\n"},
        {"PUT", R"({"aliases":[{"uuid":"d2","deviceAlias":")" + [] { std::string s; for (int i = 0; i < 128; ++i) s += "机"; return s; }() + R"("}]})", 200, "{\"success\":true}\n"},
        {"PUT", R"({"aliases":[{"uuid":"d1","deviceAlias":"Desk <1>"}]})", 200, "{\"success\":true}\n"},
        {"PATCH", "", 405, "Method not allowed\n"},
        {"HEAD", "", 405, ""},
    };
    // The first too-long alias is 129 copies of a three-byte character (387 bytes), which replaces
    // the whole string of x's. It is rejected while 128 copies are accepted, so the limit counts
    // characters, not bytes. HEAD gets a 405 with an empty body.
    for (const auto& c : cases) {
        auto r = call(c.method, "/api/devices", c.body);
        // Bodies are cut to 60 characters in the failure message because the alias cases are
        // several hundred bytes long.
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.body.substr(0, 60);
        EXPECT_EQ(r.body, c.reply) << c.method << " " << c.body.substr(0, 60);
    }
    // An update keeps the alias and clears fields the body leaves out.
    ASSERT_EQ(call("POST", "/api/devices", R"({"uuid":"d1","deviceName":"iPhone 2","osVersion":"18.0"})").status, 200);
    auto list = bj::parse(call("GET", "/api/devices").body);
    // Devices are keyed by uuid so the checks do not depend on list order.
    std::map<std::string, bj::value> byId;
    for (auto& d : list.at("devices").as_array()) byId[std::string(d.at("uuid").as_string())] = d;
    // deviceModel and deviceGroup from the first POST are now empty, while the alias set by PUT
    // survives.
    EXPECT_EQ(bj::serialize(byId["d1"]),
              R"({"uuid":"d1","deviceName":"iPhone 2","deviceAlias":"Desk <1>","osVersion":"18.0","deviceModel":"","deviceGroup":""})");
    // 128 characters of three bytes each give a string size of 384.
    EXPECT_EQ(byId["d2"].at("deviceAlias").as_string().size(), 128u * 3);
    EXPECT_NE(call("GET", "/api/devices").body.find("Desk \\u003c1\\u003e"), std::string::npos);

    // Deleting records keeps their log lines; unknown identifiers pass.
    ASSERT_EQ(call("POST", "/api/logs", R"({"uuid":"d1","log":"kept"})").status, 200);
    // The unknown identifier never is ignored, not reported.
    EXPECT_EQ(call("DELETE", "/api/devices", R"({"uuids":["d1","never"]})").body, "{\"success\":true}\n");
    EXPECT_EQ(call("DELETE", "/api/devices", R"({"uuids":[]})").body, "{\"success\":true}\n");
    EXPECT_EQ(call("DELETE", "/api/devices", "[").status, 400);
    EXPECT_EQ(bj::parse(call("GET", "/api/devices").body).at("devices").as_array().size(), 1u);
    // d1's log line is still readable after its device row is gone.
    EXPECT_EQ(bj::parse(call("GET", "/api/logs?uuid=d1").body).at("logs").as_array().size(), 1u);

    // A row with a NULL column is left out of the list.
    sql("INSERT INTO devices (uuid, device_name) VALUES ('broken', NULL)");
    // The count stays at one, so the planted row does not appear and does not break the listing.
    EXPECT_EQ(bj::parse(call("GET", "/api/devices").body).at("devices").as_array().size(), 1u);
}

TEST_F(Records, Groups) {
    // A new database starts with one default group, id 1.
    EXPECT_EQ(call("GET", "/api/groups").body,
              "{\"groups\":[{\"id\":1,\"group_name\":\"默认分组\",\"bind_script\":\"\",\"bind_ui\":\"\"}],\"success\":true}\n");
    struct Case {
        std::string method, target, body;
        int status;
        std::string reply;
    } cases[] = {
        {"POST", "/api/groups", "{", 400, "Invalid request body\n"},
        {"POST", "/api/groups", R"({"group_name":""})", 200, "{\"message\":\"分组名称不能为空\",\"success\":false}\n"},
        {"POST", "/api/groups", R"({"group_name":"lab","bind_ui":"ui.json"})", 200, "{\"message\":\"新建成功\",\"success\":true}\n"},
        {"POST", "/api/groups", R"({"group_name":"lab"})", 200, "{\"message\":\"新建失败，分组名称可能已存在\",\"success\":false}\n"},
        {"PUT", "/api/groups", R"({"group_name":""})", 400, "Invalid group\n"},
        {"PUT", "/api/groups", R"({"group_name":"lab","bind_ui":"ui2.json"})", 200, "{\"message\":\"保存成功\",\"success\":true}\n"},
        {"PUT", "/api/groups", R"({"group_name":"night","bind_script":"run.lua"})", 200, "{\"message\":\"保存成功\",\"success\":true}\n"},
        {"DELETE", "/api/groups", "", 200, "{\"message\":\"分组名称不能为空\",\"success\":false}\n"},
        {"DELETE", "/api/groups?group_name=absent", "", 200, "{\"message\":\"删除成功\",\"success\":true}\n"},
        {"PATCH", "/api/groups", "", 405, "Method not allowed\n"},
    };
    // The cases run in order: lab is created, the duplicate POST fails, PUT updates lab in place,
    // PUT on night creates it, and DELETE without a name still answers 200 with success false.
    for (const auto& c : cases) {
        auto r = call(c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.body;
        EXPECT_EQ(r.body, c.reply) << c.method << " " << c.body;
    }
    auto groups = bj::parse(call("GET", "/api/groups").body).at("groups").as_array();
    // The default group, lab and night; night, with the highest id, is listed first and lab
    // second.
    ASSERT_EQ(groups.size(), 3u);
    // (SQLite's upsert advances the AUTOINCREMENT counter even when it updates.)
    EXPECT_GT(groups[0].at("id").as_int64(), 2);
    EXPECT_EQ(groups[0].at("group_name"), "night");
    EXPECT_EQ(groups[0].at("bind_script"), "run.lua");
    // The PUT kept the id and stored the empty script as sent (no placeholder).
    EXPECT_EQ(bj::serialize(groups[1]), R"({"id":2,"group_name":"lab","bind_script":"","bind_ui":"ui2.json"})");

    // Each device is put into one group so a group deletion can be seen to touch only its own
    // members.
    ASSERT_EQ(call("POST", "/api/devices", R"({"uuid":"d1","deviceGroup":"lab"})").status, 200);
    ASSERT_EQ(call("POST", "/api/devices", R"({"uuid":"d2","deviceGroup":"night"})").status, 200);
    EXPECT_EQ(call("DELETE", "/api/groups?group_name=lab").body, "{\"message\":\"删除成功\",\"success\":true}\n");
    // Deleting lab cleared its device's group to an empty string, left night's device alone, and
    // kept the default and night groups.
    EXPECT_EQ(count("SELECT COUNT(*) FROM devices WHERE device_group = ''"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM devices WHERE device_group = 'night'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM device_groups"), 2);
    // Unlike the PUT case, a POST without bind_script stores the placeholder value checked at the
    // end of the test.
    EXPECT_EQ(call("POST", "/api/groups", R"({"group_name":"plain"})").status, 200);
    // Query values are decoded as forms encode them.
    EXPECT_EQ(call("POST", "/api/groups", R"({"group_name":"夜 班"})").status, 200);
    // The percent escapes are UTF-8 bytes and + becomes a space, so this names the group just
    // created.
    EXPECT_EQ(call("DELETE", "/api/groups?group_name=%E5%A4%9C+%E7%8F%AD").body, "{\"message\":\"删除成功\",\"success\":true}\n");
    EXPECT_EQ(count("SELECT COUNT(*) FROM device_groups WHERE group_name = '夜 班'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM device_groups WHERE group_name = 'plain' AND bind_script = '未绑定脚本'"), 1);
}

TEST_F(Records, LogsAreTrimmedPerDeviceAndReadInLocalTime) {
    struct Case {
        std::string method, target, body;
        int status;
        std::string reply;
    } cases[] = {
        {"GET", "/api/logs", "", 400, "uuid is required\n"},
        {"DELETE", "/api/logs", "", 400, "uuid is required\n"},
        {"POST", "/api/logs", "nope", 400, "Invalid request body\n"},
        {"POST", "/api/logs", R"({"uuid":"d1","log":""})", 200, "{\"message\":\"uuid and log are required\",\"success\":false}\n"},
        {"GET", "/api/logs?uuid=empty", "", 200, "{\"logs\":[],\"success\":true}\n"},
        {"PUT", "/api/logs", "", 405, "Method not allowed\n"},
    };
    // A missing uuid is a 400, an empty log is a 200 with success false, and an unknown uuid gives
    // an empty list.
    for (const auto& c : cases) {
        auto r = call(c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(r.body, c.reply) << c.method << " " << c.target;
    }
    for (int i = 0; i < 1005; ++i)
        ASSERT_EQ(call("POST", "/api/logs", R"({"uuid":"d1","log":"line )" + std::to_string(i) + "\"}").status, 200);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(call("POST", "/api/logs", R"({"uuid":"d2","log":"other"})").status, 200);
    // The trims run after the answers; the database thread finishes them in order.
    EXPECT_EQ(count("SELECT COUNT(*) FROM device_logs WHERE uuid = 'd1'"), 1000);
    EXPECT_EQ(count("SELECT COUNT(*) FROM device_logs WHERE uuid = 'd2'"), 3);
    // substr from position 6 skips the five characters of the line prefix, leaving the number; the
    // smallest one kept is 5.
    EXPECT_EQ(count("SELECT MIN(CAST(substr(log_text, 6) AS INTEGER)) FROM device_logs WHERE uuid = 'd1'"), 5);

    // Times come back in the server's local zone.
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
    // The row is inserted directly to fix created_at; 08:00 stored comes back as 16:00, so stored
    // times are read as UTC.
    sql("INSERT INTO device_logs (uuid, log_text, created_at) VALUES ('tz', 'at eight', '2025-01-31 08:00:00')");
    auto tz = call("GET", "/api/logs?uuid=tz");
    ::unsetenv("TZ");
    ::tzset();
    EXPECT_EQ(tz.body, "{\"logs\":[{\"log_text\":\"at eight\",\"created_at\":\"2025-01-31 16:00:00\"}],\"success\":true}\n");

    auto logs = bj::parse(call("GET", "/api/logs?uuid=d1").body).at("logs").as_array();
    // The read returns every kept line, all 1000.
    ASSERT_EQ(logs.size(), 1000u);
    // Deleting by uuid removes only d1's lines; d2 keeps its three.
    EXPECT_EQ(call("DELETE", "/api/logs?uuid=d1").body, "{\"success\":true}\n");
    EXPECT_EQ(count("SELECT COUNT(*) FROM device_logs WHERE uuid = 'd1'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM device_logs WHERE uuid = 'd2'"), 3);
}

}  // namespace orx
