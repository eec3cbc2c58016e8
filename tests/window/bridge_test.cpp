// The bridge methods of the host, called directly as the shell page calls
// them, without a window: real data directories, the real port 8080 and
// relay port inside a network namespace of the test's own (see main below).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/config.hpp"
#include "host/desktop_app.hpp"
#include "support/test_support.hpp"

namespace orx::host {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

const char* const kTurnConfigured = "TURN 已配置，如需修改请编辑配置文件并重启";
const char* const kTurnFirst = "请先设置 TURN 账号密码";
const char* const kNoWindow = "窗口尚未准备好";

using test::slurp;
using test::modeOf;
using test::tcpPortFree;

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::useTestKeyEnvironment();
        startDir_ = fs::current_path();
    }
    void TearDown() override {
        app->stop();
        fs::current_path(startDir_);
    }
    // Starts as the process entry does: a failure becomes startupError.
    void start(const std::string& configPath = "") {
        app->dataDir = (home.path / "data").string();
        if (auto s = app->start(configPath); !s) app->startupError = s.error().message;
    }
    // A host of its own for a case of a table.
    void freshHost() {
        app->stop();
        fs::current_path(startDir_);
        app = std::make_unique<DesktopApp>();
        api::config() = api::Config{};
    }
    test::TempDir home;
    std::unique_ptr<DesktopApp> app = std::make_unique<DesktopApp>();
    fs::path startDir_;
};

TEST_F(BridgeTest, FirstRunWalksRelayThenAccountThenRefusesRepeats) {
    start();
    auto st = app->Status();
    EXPECT_EQ(st.Error, "");
    EXPECT_TRUE(st.NeedsTURN);
    EXPECT_TRUE(st.NeedsAccount);
    EXPECT_EQ(st.URL, "http://127.0.0.1:8080");
    EXPECT_EQ(st.PublicURL, "http://127.0.0.1:8080");  // no LAN address in the test's namespace
    EXPECT_EQ(st.DataDir, (home.path / "data").string());
    EXPECT_FALSE(tcpPortFree(8080));  // bound but unserved while the relay credentials are awaited

    // The account waits for the relay even when its data is valid.
    auto early = app->CreateAccount("operator", "operator-pass");
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message, kTurnFirst);

    // A save failure keeps the relay form: the text of the credential check.
    auto bad = app->ConfigureTURN("relay", "short");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "TURN 用户名不能为空且最多 128 字节，密码须为 8–256 字节且不能全为空格");
    EXPECT_TRUE(app->Status().NeedsTURN);

    ASSERT_TRUE(app->ConfigureTURN("  relay  ", "relay-pass-1"));
    st = app->Status();
    EXPECT_FALSE(st.NeedsTURN);
    EXPECT_TRUE(st.NeedsAccount);
    EXPECT_TRUE(test::serving(8080));
    EXPECT_NE(slurp(home.path / "data" / "config.json").find("\"turnUsername\": \"relay\""), std::string::npos);

    auto again = app->ConfigureTURN("other", "other-pass-1");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, kTurnConfigured);

    ASSERT_TRUE(app->CreateAccount("operator", "operator-pass"));
    EXPECT_FALSE(app->Status().NeedsAccount);
    auto second = app->CreateAccount("second", "second-pass");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "初始账号已创建，请登录");

    // The shut-down sequence runs once, however often stop is called, and
    // later bridge calls find nothing to work on.
    app->stop();
    app->stop();
    EXPECT_EQ(app->stopRuns(), 1);
    EXPECT_TRUE(tcpPortFree(8080));
    EXPECT_FALSE(app->Status().NeedsAccount);
    for (auto r : {app->ConfigureTURN("relay", "relay-pass-1"), app->CreateAccount("x", "xxxxxxxx")}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "中控已停止");
    }
}

TEST_F(BridgeTest, StartUpFailureIsWhatEverySetupMethodAnswers) {
    struct Case {
        const char* name;
        std::function<void()> run;
        std::string expectedPrefix;
    };
    asio::io_context ioc;
    asio::ip::tcp::acceptor holder(ioc);
    const Case cases[] = {
        {"port 8080 held by another program",
         [&] {
             holder.open(asio::ip::tcp::v4());
             holder.set_option(asio::socket_base::reuse_address(true));
             holder.bind({asio::ip::tcp::v4(), 8080});
             holder.listen();
             start();
         },
         "8080 端口已被占用或无法监听，请关闭其他中控实例：listen tcp :8080: bind: "},
        {"configuration file named but missing",
         [&] { start((home.path / "missing.json").string()); },
         "读取配置文件 " + (home.path / "missing.json").string() + ": open "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshHost();
        c.run();
        ASSERT_EQ(app->startupError.rfind(c.expectedPrefix, 0), 0u) << app->startupError;
        auto st = app->Status();
        EXPECT_EQ(st.Error, app->startupError);
        EXPECT_FALSE(st.NeedsAccount);  // never asked while start-up failed
        for (auto r : {app->ConfigureTURN("relay", "relay-pass-1"), app->CreateAccount("operator", "operator-pass")}) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, app->startupError);
        }
        if (holder.is_open()) holder.close();
    }
}

TEST_F(BridgeTest, RelayStartFailureLeavesTheFormOpenForARetry) {
    // The relay port is taken by someone else: saving works, starting fails
    // with the relay's own text, and the credentials can be saved again.
    asio::io_context ioc;
    asio::ip::udp::socket taken(ioc, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    const auto port = taken.local_endpoint().port();
    fs::create_directories(home.path / "data");
    std::ofstream(home.path / "data" / "config.json") << "{\"turnPort\": " << port << "}\n";
    start();
    ASSERT_EQ(app->startupError, "");

    auto failed = app->ConfigureTURN("relay", "relay-pass-1");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message.rfind("创建 TURN UDP 监听器: listen udp4 0.0.0.0:" + std::to_string(port) + ": bind: ", 0),
              0u)
        << failed.error().message;
    EXPECT_TRUE(app->Status().NeedsTURN);
    EXPECT_FALSE(tcpPortFree(8080));  // still bound for the retry
    EXPECT_FALSE(test::serving(8080));

    taken.close();
    ASSERT_TRUE(app->ConfigureTURN("relay", "relay-pass-2"));
    EXPECT_FALSE(app->Status().NeedsTURN);
    EXPECT_TRUE(test::serving(8080));
}

// A window context that answers from a script and records what it was asked.
class ScriptedWindow : public WindowContext {
public:
    using Answer = Result<std::optional<std::string>>;
    Answer answer = std::optional<std::string>{};
    std::vector<std::pair<std::string, std::string>> asked;  // title, file name
    // When set, each dialog waits until `release` is called.
    bool hold = false;

    Answer SaveFileDialog(const std::string& title, const std::string& fileName) override {
        std::unique_lock lock(mu_);
        asked.emplace_back(title, fileName);
        ++open_;
        maxOpen = std::max(maxOpen, open_);
        cv_.notify_all();
        cv_.wait(lock, [&] { return !hold || released_ > 0; });
        if (hold) --released_;
        --open_;
        return answer;
    }
    void waitOpen(int n) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return static_cast<int>(asked.size()) >= n; });
    }
    void release() {
        std::lock_guard lock(mu_);
        ++released_;
        cv_.notify_all();
    }
    int maxOpen = 0;

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int open_ = 0;
    int released_ = 0;
};

TEST_F(BridgeTest, SaveFileNeedsTheWindowThenWritesWhereTheOperatorChose) {
    auto refused = app->SaveFile("a.txt", "aGk=");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, kNoWindow);

    auto window = std::make_shared<ScriptedWindow>();
    app->setWindowContext(window);
    const fs::path out = home.path / "saved.bin";
    const fs::path missingDir = home.path / "no-such-folder" / "x.bin";

    struct Case {
        std::string name, content;
        ScriptedWindow::Answer answer;
        std::string proposed;  // what the dialog was offered
        std::string error;     // empty: success
        std::optional<std::string> written;  // bytes of `out` afterwards; nullopt: absent
    } cases[] = {
        // "hello\0world" with every byte value class base64 has.
        {"logs/2025/report.csv", "aGVsbG8Ad29ybGQ=", std::optional<std::string>{out.string()}, "report.csv", "",
         std::string("hello\0world", 11)},
        {"report.csv", "", std::optional<std::string>{out.string()}, "report.csv", "", std::string()},  // truncated
        {"dir/", "aGk=", std::optional<std::string>{}, "dir", "", std::nullopt},  // cancel writes nothing
        {"../..", "aGk=", fail("dialog broke"), "", "dialog broke", std::nullopt},
        {"a\\b.txt", "aGk", std::optional<std::string>{out.string()}, "a\\b.txt", "illegal base64 data in the file content",
         std::nullopt},
        {"x.bin", "aGk=", std::optional<std::string>{missingDir.string()}, "x.bin",
         "open " + missingDir.string() + ": No such file or directory", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(out);
        window->asked.clear();
        window->answer = c.answer;
        auto r = app->SaveFile(c.name, c.content);
        ASSERT_EQ(window->asked.size(), 1u);
        EXPECT_EQ(window->asked[0].first, "保存文件");
        EXPECT_EQ(window->asked[0].second, c.proposed);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().message;
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
        }
        if (c.written) {
            EXPECT_EQ(slurp(out), *c.written);
            EXPECT_EQ(modeOf(out), 0600u);
        } else {
            EXPECT_FALSE(fs::exists(out));
        }
    }
}

TEST_F(BridgeTest, OneSaveDialogAtATimeAndStatusNeverWaitsForIt) {
    start();
    auto window = std::make_shared<ScriptedWindow>();
    window->hold = true;
    app->setWindowContext(window);
    std::thread first([&] { EXPECT_TRUE(app->SaveFile("a", "")); });
    window->waitOpen(1);
    std::thread second([&] { EXPECT_TRUE(app->SaveFile("b", "")); });
    // The setup lock is not the save lock.
    EXPECT_TRUE(app->Status().NeedsTURN);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a chance for `second` to overtake
    window->release();
    window->waitOpen(2);
    window->release();
    first.join();
    second.join();
    EXPECT_EQ(window->maxOpen, 1);
    ASSERT_EQ(window->asked.size(), 2u);
}

TEST(SaveFileBaseName, LastElementOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"report.csv", "report.csv"}, {"a/b/c.txt", "c.txt"}, {"/abs/x", "x"}, {"dir/", "dir"},
        {"/", ""},  {"", ""}, {"..", ""}, {"a/.", ""}, {"a\\b", "a\\b"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(saveFileBaseName(in), want) << in;
}

}  // namespace
}  // namespace orx::host

// The station binds the fixed ports 8080 and 3478: the tests run in a
// network namespace of their own with only a loopback interface.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
        std::fprintf(stderr, "skipped: cannot make a private network namespace (needs root)\n");
        return 77;
    }
    return RUN_ALL_TESTS();
}
