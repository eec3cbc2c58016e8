// The real program on the real port 8080: first run without a terminal, the
// data directory it prepares, its log, a second instance, signals and options.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/test_support.hpp"
#include "support/ws_client.hpp"
#include "test_paths.hpp"

namespace orx {
namespace {

namespace fs = std::filesystem;

using test::slurp;
using test::modeOf;

// The station as a child process with its own environment; standard input
// is /dev/null, standard error goes to a file.
struct Station : test::StationProcess {
    Station(const fs::path& home, std::vector<std::string> args, const std::map<std::string, std::string>& env,
            const fs::path& cwd = {})
        : StationProcess(ORX_STATION_BINARY, home, std::move(args), env, cwd) {}
};

using test::serving;

bool waitServing(std::chrono::seconds limit) { return test::waitServing(8080, limit); }

const std::map<std::string, std::string> kFirstRunEnv = {
    {"ORX_AUTH_KEY", test::kAuthKeyHex},     {"ORX_DEVICE_KEY", test::kDeviceKeyHex},
    {"ORX_TURN_USERNAME", "relay-user"},     {"ORX_TURN_PASSWORD", "relay-pass-1"},
    {"ORX_ADMIN_USERNAME", "operator"},      {"ORX_ADMIN_PASSWORD", "operator-pass"},
};

}  // namespace

TEST(StationBinary, FirstRunServesAndStopsCleanly) {
    test::TempDir home;
    const fs::path data = home.path / "cfg" / "Orlavex";
    Station station(home.path, {}, kFirstRunEnv);
    ASSERT_TRUE(waitServing(std::chrono::seconds(30))) << station.stderrText();

    EXPECT_EQ(modeOf(data), 0700u);
    for (const char* dir : {"script", "file", "uiConfig", "uiData"}) EXPECT_EQ(modeOf(data / dir), 0755u) << dir;
    EXPECT_EQ(modeOf(data / "desktop.log"), 0600u);
    EXPECT_EQ(modeOf(data / "config.json"), 0600u);
    EXPECT_TRUE(fs::exists(data / "orx.db"));
    std::string config = slurp(data / "config.json");
    EXPECT_NE(config.find("\"turnUsername\": \"relay-user\""), std::string::npos);
    EXPECT_EQ(config.find(test::kAuthKeyHex), std::string::npos);

    // The operator logs in and reads the client settings.
    // The services start as soon as the relay credentials are saved; the
    // account follows a moment later.
    test::Response login;
    for (int i = 0; i < 100 && login.status != 200; ++i) {
        login = test::request(8080, "POST", "/api/login", {}, R"({"username":"operator","password":"operator-pass"})");
        if (login.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(login.status, 200);
    std::string token = login.body.substr(login.body.find("\"token\":\"") + 9);
    token = token.substr(0, token.find('"'));
    auto cfg = test::request(8080, "GET", "/api/config", {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(cfg.status, 200);
    EXPECT_NE(cfg.body.find("\"turnUsername\":\"relay-user\""), std::string::npos);
    EXPECT_EQ(test::request(8080, "GET", "/").status, 200);

    // A second instance on the same data directory changes nothing.
    Station second(home.path, {}, kFirstRunEnv);
    EXPECT_EQ(second.wait(), 1);
    std::string err = second.stderrText();
    EXPECT_NE(err.find("启动失败\n8080 端口已被占用或无法监听，请关闭其他中控实例：listen tcp :8080: bind: "), std::string::npos)
        << err;
    EXPECT_TRUE(serving(8080));

    // A device agent and a console meet in the hub; stopping the station
    // closes the device's connection.
    test::WsClient device(8080, "/ws", {{"X-ORX-Device-Key", test::kDeviceKeyHex}});
    ASSERT_EQ(device.status(), 101);
    device.send(R"({"type":"register","from":"iosClient_bin"})");
    test::WsClient console(8080, "/ws?access_token=" + token);
    ASSERT_EQ(console.status(), 101);
    console.send(R"({"type":"register","from":"webClient_bin"})");
    std::optional<std::string> list;
    for (int i = 0; i < 50 && !(list && list->find("iosClient_bin") != std::string::npos); ++i) {
        console.send(R"({"type":"get_ios_clients"})");
        list = console.next(200);
    }
    ASSERT_TRUE(list);
    EXPECT_NE(list->find(R"({"id":"iosClient_bin","ip":"127.0.0.1"})"), std::string::npos) << *list;

    station.signal(SIGTERM);
    EXPECT_EQ(station.wait(), 0);
    EXPECT_FALSE(serving(8080));
    EXPECT_TRUE(device.waitClosed(1000));

    // Every log line starts with the local date and time.
    std::string log = slurp(data / "desktop.log");
    std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .+$)");
    std::istringstream lines(log);
    int count = 0;
    for (std::string l; std::getline(lines, l); ++count) EXPECT_TRUE(std::regex_match(l, line)) << l;
    EXPECT_GE(count, 2);
    EXPECT_NE(log.find("SQLite 数据库初始化成功。"), std::string::npos);
    EXPECT_NE(log.find("桌面中控已启动，局域网地址 http://"), std::string::npos);
    EXPECT_NE(log.find("，数据目录 " + data.string()), std::string::npos);
    EXPECT_EQ(log.find(test::kAuthKeyHex), std::string::npos);
    EXPECT_EQ(log.find(test::kDeviceKeyHex), std::string::npos);

    // The next start reuses the saved credentials and the account: no questions.
    Station again(home.path, {}, {{"ORX_AUTH_KEY", test::kAuthKeyHex}, {"ORX_DEVICE_KEY", test::kDeviceKeyHex}});
    ASSERT_TRUE(waitServing(std::chrono::seconds(30))) << again.stderrText();
    auto cfg2 = test::request(8080, "GET", "/api/config", {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(cfg2.status, 200);  // tokens survive a restart with the same auth key
    again.signal(SIGINT);
    EXPECT_EQ(again.wait(), 0);
}

TEST(StationBinary, StartUpFailuresAreShown) {
    test::TempDir home;
    auto noKeys = kFirstRunEnv;
    noKeys.erase("ORX_AUTH_KEY");
    auto sameKeys = kFirstRunEnv;
    sameKeys["ORX_DEVICE_KEY"] = test::kAuthKeyHex;
    auto noTurn = kFirstRunEnv;
    noTurn.erase("ORX_TURN_PASSWORD");
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;
        std::string text;
    } cases[] = {
        {{"-h"}, kFirstRunEnv, 0, "Usage of orx-station:\n  -config string\n"},
        {{"--bogus"}, kFirstRunEnv, 2, "flag provided but not defined: -bogus\nUsage of orx-station:"},
        {{"-data-dir"}, kFirstRunEnv, 2, "flag needs an argument: -data-dir"},
        {{}, noKeys, 1, "启动失败\nauth key (ORX_AUTH_KEY) is missing or invalid"},
        {{}, sameKeys, 1, "启动失败\nauth and device keys must differ"},
        {{"-config", "missing.json"}, kFirstRunEnv, 1, "启动失败\n读取配置文件 " + (home.path / "missing.json").string() + ": open "},
        {{}, noTurn, 1, "没有终端可以询问：请设置环境变量 ORX_TURN_USERNAME 和 ORX_TURN_PASSWORD"},
    };
    for (const auto& c : cases) {
        Station s(home.path, c.args, c.env, home.path);
        EXPECT_EQ(s.wait(), c.status) << c.text;
        EXPECT_NE(s.stderrText().find(c.text), std::string::npos) << s.stderrText();
        EXPECT_FALSE(serving(8080));
    }
}

TEST(StationBinary, RelativeDataDirResolvesAgainstTheStartingFolder) {
    test::TempDir home;
    fs::create_directories(home.path / "start");
    Station s(home.path, {"--data-dir=./d"}, {}, home.path / "start");
    EXPECT_EQ(s.wait(), 1);  // no keys: start-up fails after preparing the folder
    EXPECT_EQ(modeOf(home.path / "start" / "d"), 0700u);
    EXPECT_TRUE(fs::exists(home.path / "start" / "d" / "desktop.log"));
    EXPECT_FALSE(fs::exists(home.path / "cfg" / "Orlavex"));
}

}  // namespace orx
