/*
 * Tests the configuration module: loading JSON over the defaults, the rule for when TURN
 * credentials still need setting, saving credentials (limits, key order, file mode, keeping the
 * file's other keys), the client settings document, and local address choice inside network
 * namespaces. config() is a single global, so the fixture resets it before and after each test,
 * and each test gets a TempDir for its files. Error messages are compared as exact text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "api/config.hpp"
#include "api/turn_setup.hpp"
#include "support/test_support.hpp"

namespace orx::api {
namespace {

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::filesystem::path& p, const std::string& s) {
    // The temporary stream flushes and closes at the end of the statement, so the file is complete
    // before the next line reads it.
    std::ofstream(p, std::ios::binary) << s;
}

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override { config() = Config{}; }
    void TearDown() override { config() = Config{}; }
    test::TempDir dir;
};

}  // namespace

TEST_F(ConfigTest, LoadOverlaysOnlyTheKeysGiven) {
    auto path = (dir.path / "c.json").string();
    // Keys match without regard to case ("TURNPORT", "stunip"), an unknown key is ignored, and
    // null leaves TurnIP at its default.
    writeFile(path, R"({"TURNPORT": 3479, "stunip": "10.1.2.3", "unknown": [1], "turnIP": null})");
    ASSERT_TRUE(LoadConfig(path));
    EXPECT_EQ(config().TurnPort, 3479);
    EXPECT_EQ(config().StunIP, "10.1.2.3");
    // StunPort is not in the file, so it keeps its default 3478.
    EXPECT_EQ(config().StunPort, 3478);
    EXPECT_EQ(config().TurnIP, "");
    // An empty path succeeds.
    EXPECT_TRUE(LoadConfig(""));
}

// In each case the expected message is a prefix, then the path, then the decoder's message. Config
// must stay at its defaults even though the first case holds a valid stunIP, so a failing file is
// never partly applied.
TEST_F(ConfigTest, LoadFailuresChangeNothing) {
    struct Case {
        std::string content, message;
    } cases[] = {
        {R"({"stunIP":"1.1.1.1","turnPort":"3479"})",
         "json: cannot unmarshal string into field Config.turnPort of type int"},
        {R"({"turnPort":3479.5})", "json: cannot unmarshal number 3479.5 into field Config.turnPort of type int"},
        {R"({"turnPort":3479} {})", "invalid character '{' after top-level value"},
        {"", "unexpected end of JSON input"},
        {"[1]", "json: cannot unmarshal array into value of type Config"},
    };
    auto path = (dir.path / "c.json").string();
    for (const auto& c : cases) {
        writeFile(path, c.content);
        auto s = LoadConfig(path);
        ASSERT_FALSE(s) << c.content;
        EXPECT_EQ(s.error().message, "解析配置文件 " + path + ": " + c.message);
        EXPECT_EQ(config().TurnPort, 3478);
        EXPECT_EQ(config().StunIP, "");
    }
    auto missing = (dir.path / "none.json").string();
    auto s = LoadConfig(missing);
    ASSERT_FALSE(s);
    // A missing file gets a different prefix followed by the open error.
    EXPECT_EQ(s.error().message, "读取配置文件 " + missing + ": open " + missing + ": No such file or directory");
}

TEST_F(ConfigTest, NeedsTURNSetup) {
    struct Case {
        std::string user, pass;
        bool needs;
    } cases[] = {
        {"", "", true}, {"u", " \t", true}, {" ", "password", true},
        {"admin", "relay579", true}, {"admin", "other-password", false}, {" admin", "relay579", false},
        {"relay", "secret123", false},
    };
    for (const auto& c : cases) {
        config().TurnUsername = c.user;
        config().TurnPassword = c.pass;
        EXPECT_EQ(NeedsTURNSetup(), c.needs) << c.user << "/" << c.pass;
    }
}

TEST_F(ConfigTest, SaveChecksTheLimits) {
    const std::string limits = "TURN 用户名不能为空且最多 128 字节，密码须为 8–256 字节且不能全为空格";
    std::string chinese129;
    // Each "中" takes 3 bytes in UTF-8, so 43 of them make 129 bytes, one over the 128-byte limit
    // although only 43 characters.
    for (int i = 0; i < 43; ++i) chinese129 += "中";
    struct Case {
        std::string user, pass, error;
    } cases[] = {
        {" admin ", "relay579", "请更换原有默认 TURN 账号密码"},
        {"admin", "relay580!", ""},
        {"u", std::string(7, 'p'), limits},
        {"u", std::string(8, 'p'), ""},
        {"u", std::string(256, 'p'), ""},
        {"u", std::string(257, 'p'), limits},
        {"u", std::string(8, ' '), limits},
        {"   ", "password", limits},
        {std::string(128, 'u'), "password", ""},
        {chinese129, "password", limits},
    };
    for (const auto& c : cases) {
        auto path = (dir.path / "config.json").string();
        // The file is removed and memory reset each round, so a refusal can be checked to write no
        // file and to leave setup still needed.
        std::filesystem::remove(path);
        config() = Config{};
        auto s = SaveTURNCredentials(path, c.user, c.pass);
        if (c.error.empty()) {
            EXPECT_TRUE(s) << c.user << ": " << (s ? "" : s.error().message);
            EXPECT_FALSE(NeedsTURNSetup());
        } else {
            ASSERT_FALSE(s) << c.user;
            EXPECT_EQ(s.error().message, c.error);
            EXPECT_FALSE(std::filesystem::exists(path));
            EXPECT_TRUE(NeedsTURNSetup());
        }
    }
}

TEST_F(ConfigTest, SaveWritesAllKeysSortedWithPermission0600) {
    auto path = dir.path / "config.json";
    // The username is trimmed and the password is kept with its spaces.
    ASSERT_TRUE(SaveTURNCredentials(path.string(), "  relay user ", " pass word "));
    // All eleven keys are written in byte order with two-space indentation and a final newline, so
    // "turnTLS..." sorts before "turnUsername" because 'T' < 'U'.
    EXPECT_EQ(readFile(path),
              "{\n  \"stunIP\": \"\",\n  \"stunPort\": 3478,\n  \"turnIP\": \"\",\n  \"turnPassword\": \" pass word \",\n"
              "  \"turnPort\": 3478,\n  \"turnTLSCert\": \"\",\n  \"turnTLSKey\": \"\",\n  \"turnTLSPort\": 0,\n"
              "  \"turnTLSURL\": \"\",\n  \"turnUsername\": \"relay user\",\n  \"webPort\": 0\n}\n");
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(config().TurnUsername, "relay user");
    EXPECT_EQ(config().TurnPassword, " pass word ");
    // No temporary file is left beside it.
    int entries = 0;
    // Each comparison adds 1 for every entry other than the config file.
    for (auto& e : std::filesystem::directory_iterator(dir.path)) entries += e.path() != path;
    EXPECT_EQ(entries, 0);
}

TEST_F(ConfigTest, SaveKeepsTheFilesKeysAndUnknownOnes) {
    auto path = dir.path / "config.json";
    writeFile(path, R"({"turnPort": 4000, "extra": {"k": [1, "x<y"]}, "TurnPort": 5000, "turnUsername": "old"})");
    ASSERT_TRUE(SaveTURNCredentials(path.string(), "new", "password1"));
    std::string saved = readFile(path);
    EXPECT_NE(saved.find("\"turnPort\": 4000"), std::string::npos);    // the file's value wins
    EXPECT_NE(saved.find("\"TurnPort\": 5000"), std::string::npos);    // keys compare exactly here
    EXPECT_NE(saved.find("\"extra\": {\n    \"k\": [\n      1,\n      \"x\\u003cy\"\n    ]\n  }"), std::string::npos);
    EXPECT_NE(saved.find("\"turnUsername\": \"new\""), std::string::npos);
    // Saving does not load the file's turnPort into memory.
    EXPECT_EQ(config().TurnPort, 3478);  // memory keeps its own values
}

TEST_F(ConfigTest, SaveRefusesABrokenFileAndLeavesIt) {
    auto path = dir.path / "config.json";
    // One input is valid JSON that is not an object, the other is cut off; both must leave the
    // file unchanged byte for byte.
    for (std::string broken : {"[1,2]", "{\"turnPort\": "}) {
        writeFile(path, broken);
        auto s = SaveTURNCredentials(path.string(), "relay", "password1");
        ASSERT_FALSE(s);
        EXPECT_TRUE(s.error().message.starts_with("配置文件损坏，未覆盖原文件: ")) << s.error().message;
        EXPECT_EQ(readFile(path), broken);
        EXPECT_TRUE(NeedsTURNSetup());
    }
}

TEST_F(ConfigTest, SaveFailsCleanlyWhenTheFolderIsNotWritable) {
    // Directory permissions do not stop root, so a missing parent folder forces the failure.
    if (::geteuid() == 0) {
        // root writes anywhere; a path whose folder does not exist fails instead.
        auto s = SaveTURNCredentials((dir.path / "missing" / "config.json").string(), "relay", "password1");
        ASSERT_FALSE(s);
        EXPECT_NE(s.error().message.find("No such file or directory"), std::string::npos);
    } else {
        ::chmod(dir.path.c_str(), 0500);
        auto s = SaveTURNCredentials((dir.path / "config.json").string(), "relay", "password1");
        ::chmod(dir.path.c_str(), 0700);
        ASSERT_FALSE(s);
    }
    // A failed save leaves the credentials in memory unset.
    EXPECT_TRUE(NeedsTURNSetup());
}

TEST_F(ConfigTest, ClientSettingsDocument) {
    config().TurnUsername = "u<>&";
    config().TurnPassword = "p";
    config().TurnIP = "10.9.9.9";
    std::string doc = clientSettingsDocument();
    std::string ip = GetLocalIP();
    EXPECT_EQ(doc, "{\"ip\":\"" + ip + "\",\"port\":8080,\"stunIP\":\"" + ip +
                       "\",\"stunPort\":3478,\"turnIP\":\"10.9.9.9\",\"turnPassword\":\"p\",\"turnPort\":3478,"
                       "\"turnTLSURL\":\"\",\"turnUsername\":\"u\\u003c\\u003e\\u0026\"}\n");
}

// Runs GetLocalIP and getLocalIP in a network namespace of its own, set up
// by the given commands.
std::pair<std::string, std::string> localIPsIn(const std::string& setup) {
    // The child prints both results on separate lines so the parent can split them.
    auto out = test::inNewNetworkNamespace(setup, [] { return GetLocalIP() + "\n" + getLocalIP() + "\n"; });
    if (!out) return {"child failed", ""};
    auto nl = out->find('\n');
    return {out->substr(0, nl), out->substr(nl + 1, out->size() - nl - 2)};
}

TEST(LocalIP, ChoosesByRouteThen192168ThenFirst) {
    // Creating namespaces and links needs root, so other users skip.
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    // Both ends of the veth pair stay in the new namespace, each able to hold its own address.
    const std::string veth =
        "ip link set lo up && ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up";
    struct Case {
        std::string setup, preferred;
        std::vector<std::string> firstAny;
    } cases[] = {
        {"ip link set lo up", "", {""}},
        {veth + " && ip addr add 10.0.0.5/24 dev v0", "10.0.0.5", {"10.0.0.5"}},
        {veth + " && ip addr add 10.0.0.5/24 dev v0 && ip addr add 192.168.1.20/24 dev v1", "192.168.1.20",
         {"10.0.0.5", "192.168.1.20"}},
        // With a default route the route's own source address wins.
        {veth + " && ip addr add 10.0.0.5/24 dev v0 && ip addr add 192.168.1.20/24 dev v1 &&"
                " ip route add default via 10.0.0.1 dev v0",
         "10.0.0.5", {"10.0.0.5", "192.168.1.20"}},
    };
    for (const auto& c : cases) {
        // localIPsIn gives "child failed" when the child could not run, which fails the
        // comparison.
        auto [preferred, first] = localIPsIn(c.setup);
        EXPECT_EQ(preferred, c.preferred) << c.setup;
        EXPECT_NE(std::find(c.firstAny.begin(), c.firstAny.end(), first), c.firstAny.end()) << first;
    }
}

}  // namespace orx::api
