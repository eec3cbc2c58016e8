// The real desktop window under a private X server (Xvfb) in a network
// namespace of the test's own: first run through the shell page's forms to
// the console frame, a failed start-up, the save protocol between the
// console's frame and the shell (driving the real save dialog), messages
// from other origins, what the console's frame may do (play media without a
// gesture, write the clipboard, go full screen), the shut-down hook, and the
// program itself opening the window by default.
//
// Set ORX_SCREENSHOT_DIR to keep screenshots of the views.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QJsonArray>
#include <QLineEdit>
#include <QMouseEvent>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScreen>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include <boost/asio/ip/tcp.hpp>

#include <deque>
#include <fstream>
#include <sstream>

#include "api/config.hpp"
#include "host/desktop_app.hpp"
#include "support/test_support.hpp"
#include "test_paths.hpp"
#include "util/log.hpp"
#include "window/shell_window.hpp"
#include "window/window.hpp"

namespace orx::window {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

using test::slurp;
using test::modeOf;
using test::tcpPortFree;

// Runs the event loop until `pred` holds or `ms` passed; the last answer.
bool waitUntil(const std::function<bool()>& pred, int ms = 30000) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

// Evaluates an expression in the shell page (main world) and returns its
// value.
QVariant js(QWebEnginePage* page, const QString& code) {
    bool done = false;
    QVariant out;
    page->runJavaScript(code, [&](const QVariant& v) {
        out = v;
        done = true;
    });
    waitUntil([&] { return done; }, 15000);
    return out;
}

// Inside a dialog's own event loop `settle` must be false.
void screenshot(const std::string& name, bool settle = true) {
    const char* dir = std::getenv("ORX_SCREENSHOT_DIR");
    if (!dir || !*dir) return;
    if (settle) waitUntil([] { return false; }, 500);  // let the last paint reach the screen
    QScreen* screen = QGuiApplication::primaryScreen();
    screen->grabWindow(0).save(QDir(dir).filePath(QString::fromStdString(name + ".png")));
}

// Test instrumentation, injected into every frame of the window:
// - in the shell page it records "orx-test-report" messages in __reports;
// - in a frame it reports its loads and the shell's messages, and on the
//   command "orx-test-post" posts the given messages to the shell.
const char* const kInstrumentation = R"JS(
(() => {
  if (window === window.top) {
    window.__reports = [];
    window.addEventListener('message', (e) => {
      if (e.data && e.data.type === 'orx-test-report') window.__reports.push(Object.assign({ from: e.origin }, e.data));
    });
    return;
  }
  const report = (what, extra) => parent.postMessage(Object.assign(
      { type: 'orx-test-report', what, host: location.host, hasQt: typeof qt !== 'undefined' }, extra || {}), '*');
  window.addEventListener('message', (e) => {
    if (e.source !== parent || !e.data) return;
    const d = e.data;
    if (d.type === 'orx-desktop-ready') report('ready', { origin: e.origin, publicURL: d.publicURL });
    if (d.type === 'orx-desktop-error') report('error', { origin: e.origin, message: d.message });
    if (d.type === 'orx-test-post') {
      for (const m of d.messages) {
        const msg = { type: m.type || 'orx-desktop-download', name: m.name };
        msg.blob = m.text !== undefined ? m.text : new Blob([m.blob]);
        parent.postMessage(msg, '*');
      }
      report('posted', { count: d.messages.length });
    }
    if (d.type === 'orx-test-play') {
      // One second of silence as 8-bit mono WAV, played without any gesture.
      const n = 8000, b = new Uint8Array(44 + n), v = new DataView(b.buffer);
      const text = (o, t) => [...t].forEach((c, i) => b[o + i] = c.charCodeAt(0));
      text(0, 'RIFF'); v.setUint32(4, 36 + n, true); text(8, 'WAVEfmt ');
      v.setUint32(16, 16, true); v.setUint16(20, 1, true); v.setUint16(22, 1, true);
      v.setUint32(24, 8000, true); v.setUint32(28, 8000, true); v.setUint16(32, 1, true); v.setUint16(34, 8, true);
      text(36, 'data'); v.setUint32(40, n, true); b.fill(128, 44);
      const audio = new Audio(URL.createObjectURL(new Blob([b], { type: 'audio/wav' })));
      audio.play().then(() => report('played'), (err) => report('play-refused', { message: String(err) }));
    }
    if (d.type === 'orx-test-arm-fullscreen') {
      document.addEventListener('click', () => document.documentElement.requestFullscreen().then(
          () => report('fullscreen'), (err) => report('fullscreen-refused', { message: String(err) })), { once: true });
      report('armed');
    }
    if (d.type === 'orx-test-exit-fullscreen') document.exitFullscreen().then(() => report('normal'));
    if (d.type === 'orx-test-copy') {
      window.focus();
      navigator.clipboard.writeText(d.text).then(() => report('copied'), (err) => report('copy-refused', { message: String(err) }));
    }
  });
  report('loaded');
})();
)JS";

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::useTestKeyEnvironment();
        startDir_ = fs::current_path();
    }
    void TearDown() override {
        window_.reset();
        app->stop();
        fs::current_path(startDir_);
    }
    void start() {
        app->dataDir = (home.path / "data").string();
        if (auto s = app->start(""); !s) app->startupError = s.error().message;
    }
    ShellWindow& openWindow() {
        window_ = std::make_unique<ShellWindow>(*app);
        QWebEngineScript script;
        script.setName("orx-test");
        script.setSourceCode(QString::fromUtf8(kInstrumentation));
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        script.setWorldId(QWebEngineScript::MainWorld);
        script.setRunsOnSubFrames(true);
        window_->page()->scripts().insert(script);
        window_->show();
        window_->open();
        return *window_;
    }
    QWebEnginePage* page() { return window_->page(); }
    QString text(const char* id) {
        return js(page(), QString("(() => { const e = document.getElementById('%1'); return e ? e.textContent : ''; })()").arg(id))
            .toString();
    }
    // "true", "false", or "missing" before the page has the element.
    QString hiddenState(const char* id) {
        return js(page(), QString("(() => { const e = document.getElementById('%1'); return e ? String(e.hidden) : 'missing'; })()")
                              .arg(id))
            .toString();
    }
    bool hidden(const char* id) { return hiddenState(id) == "true"; }
    bool shown(const char* id) { return hiddenState(id) == "false"; }
    // Fills the fields of a form and submits it as a click on its button.
    void submit(const QJsonObject& fields, const char* form) {
        QString code = "(() => { const f = " + QString::fromUtf8(QJsonDocument(fields).toJson(QJsonDocument::Compact)) +
                       "; for (const [id, v] of Object.entries(f)) document.getElementById(id).value = v; "
                       "document.querySelector('#" +
                       form + " button').click(); return true; })()";
        js(page(), code);
    }
    QJsonArray reports() {
        auto v = js(page(), "JSON.stringify(window.__reports || [])").toString();
        return QJsonDocument::fromJson(v.toUtf8()).array();
    }
    // Waits for a report matching `what` and `host` beyond the first `after`.
    std::optional<QJsonObject> waitReport(const QString& what, const QString& host, int after = 0, int ms = 30000) {
        std::optional<QJsonObject> found;
        waitUntil(
            [&] {
                auto list = reports();
                for (int i = after; i < list.size(); ++i) {
                    auto o = list[i].toObject();
                    if (o["what"].toString() == what && o["host"].toString() == host) {
                        found = o;
                        return true;
                    }
                }
                return false;
            },
            ms);
        return found;
    }
    void postFromFrame(const QJsonArray& messages) {
        QJsonObject cmd{{"type", "orx-test-post"}, {"messages", messages}};
        js(page(), "document.getElementById('console').contentWindow.postMessage(" +
                       QString::fromUtf8(QJsonDocument(cmd).toJson(QJsonDocument::Compact)) + ", '*'); true");
    }
    void frameCommand(const QString& message) {
        js(page(), "document.getElementById('console').contentWindow.postMessage(" + message + ", '*'); true");
    }
    // A left click as the window system delivers it to the web view.
    static void click(QWidget& view, QPoint at) {
        QWidget* target = view.focusProxy() ? view.focusProxy() : &view;
        for (auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            QMouseEvent event(type, at, target->mapToGlobal(at), Qt::LeftButton,
                              type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
            QCoreApplication::sendEvent(target, &event);
        }
    }
    void navigateFrame(const QString& url) {
        js(page(), "document.getElementById('console').src = '" + url + "'; true");
    }

    test::TempDir home;
    std::unique_ptr<host::DesktopApp> app = std::make_unique<host::DesktopApp>();
    std::unique_ptr<ShellWindow> window_;
    fs::path startDir_;
};

// Drives the save dialogs as an operator would. A dialog runs its own event
// loop inside whatever loop the test was spinning, so the driver acts from a
// timer that fires inside that loop: each dialog that opens gets the next
// scripted action (which must close it).
// What an operator does in the dialog: type a path into the file name
// field and press the save button.
void choose(QFileDialog& d, const fs::path& path) {
    auto* name = d.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    name->setText(QString::fromStdString(path.string()));
    static_cast<QDialog&>(d).accept();  // the dialog's own accept, as its button does
}

class DialogDriver {
public:
    DialogDriver() {
        timer_.setInterval(50);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
        timer_.start();
    }
    void expect(std::function<void(QFileDialog&)> action) { actions_.push_back(std::move(action)); }
    int opened() const { return opened_; }
    bool idle() const { return actions_.empty() && QApplication::activeModalWidget() == nullptr; }

private:
    void tick() {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        // A mark on the object itself: a later dialog may reuse the address.
        if (!dialog || !dialog->isVisible() || dialog->property("orxTestHandled").toBool()) return;
        dialog->setProperty("orxTestHandled", true);
        ++opened_;
        if (actions_.empty()) {  // unexpected: counted and closed
            dialog->reject();
            return;
        }
        auto action = std::move(actions_.front());
        actions_.pop_front();
        action(*dialog);
        if (dialog->isVisible()) dialog->reject();  // an action that failed half-way
    }
    QTimer timer_;
    std::deque<std::function<void(QFileDialog&)>> actions_;
    int opened_ = 0;
};

TEST_F(WindowTest, FirstRunRelayFormThenAccountFormThenTheConsole) {
    start();
    ASSERT_EQ(app->startupError, "");
    openWindow();

    ASSERT_TRUE(waitUntil([&] { return shown("turn-form"); })) << text("error").toStdString();
    EXPECT_EQ(text("status"), "请设置 TURN 中继账号密码，保存后下次启动自动复用。此账号与管理员登录账号独立。");
    EXPECT_TRUE(hidden("account-form"));
    EXPECT_TRUE(hidden("console"));
    EXPECT_EQ(text("data-dir").toStdString(), "数据目录：" + app->dataDir);
    EXPECT_EQ(window_->windowTitle(), "ORX 中央控制系统");
    EXPECT_EQ(js(page(), "document.title").toString(), "ORX 中央控制系统");
    EXPECT_EQ(js(page(), "location.origin").toString(), "orx://app");
    screenshot("1-relay-form");

    submit({{"turn-username", "relay"}, {"turn-password", "relay-pass-1"}, {"turn-confirm", "relay-pass-2"}}, "turn-form");
    ASSERT_TRUE(waitUntil([&] { return text("error") == "两次 TURN 密码不一致"; }));
    EXPECT_TRUE(app->Status().NeedsTURN);

    submit({{"turn-username", "relay"}, {"turn-password", "relay-pass-1"}, {"turn-confirm", "relay-pass-1"}}, "turn-form");
    ASSERT_TRUE(waitUntil([&] { return shown("account-form"); })) << text("error").toStdString();
    EXPECT_EQ(text("status"), "首次运行，请创建管理员账号。");
    EXPECT_TRUE(hidden("turn-form"));
    EXPECT_EQ(text("error"), "");
    EXPECT_EQ(js(page(), "document.getElementById('turn-password').value + document.getElementById('turn-confirm').value")
                  .toString(),
              "");
    EXPECT_FALSE(app->Status().NeedsTURN);

    submit({{"account-username", "operator"}, {"account-password", "operator-pass"}, {"account-confirm", "operator-typo"}},
           "account-form");
    ASSERT_TRUE(waitUntil([&] { return text("error") == "两次密码不一致"; }));
    // The host's own refusal reaches the error line (the name is only spaces).
    submit({{"account-username", "   "}, {"account-password", "operator-pass"}, {"account-confirm", "operator-pass"}},
           "account-form");
    ASSERT_TRUE(waitUntil([&] { return text("error") == "用户名不能为空，密码长度须为 8–256 个字符"; }));
    EXPECT_FALSE(js(page(), "document.querySelector('#account-form button').disabled").toBool());
    screenshot("2-account-form");

    submit({{"account-username", "operator"}, {"account-password", "operator-pass"}, {"account-confirm", "operator-pass"}},
           "account-form");
    ASSERT_TRUE(waitUntil([&] { return shown("console"); })) << text("error").toStdString();
    EXPECT_TRUE(hidden("setup"));
    EXPECT_EQ(js(page(), "document.getElementById('console').src").toString(), "http://127.0.0.1:8080/");
    EXPECT_EQ(js(page(), "document.getElementById('console').getAttribute('allow')").toString(),
              "autoplay; clipboard-read; clipboard-write; fullscreen");
    auto ready = waitReport("ready", "127.0.0.1:8080");
    ASSERT_TRUE(ready);
    EXPECT_EQ((*ready)["origin"].toString(), "orx://app");
    EXPECT_EQ((*ready)["publicURL"].toString(), "http://127.0.0.1:8080");
    EXPECT_FALSE((*ready)["hasQt"].toBool());  // the bridge is not reachable from the console
    // The console itself is in the frame (its login page).
    screenshot("3-console");
    EXPECT_TRUE(fs::is_directory(home.path / "data" / "WebView2"));
}

TEST_F(WindowTest, SavesFromTheConsoleFrameGoThroughTheDialogOthersAreIgnored) {
    start();
    ASSERT_TRUE(app->ConfigureTURN("relay", "relay-pass-1"));
    ASSERT_TRUE(app->CreateAccount("operator", "operator-pass"));
    DialogDriver dialogs;
    openWindow();
    ASSERT_TRUE(waitReport("ready", "127.0.0.1:8080"));

    // Another origin in the same frame: it is not told about the desktop,
    // and its download request is ignored.
    navigateFrame("http://localhost:8080/");
    ASSERT_TRUE(waitReport("loaded", "localhost:8080"));
    postFromFrame(QJsonArray{QJsonObject{{"name", "foreign.bin"}, {"blob", "foreign"}}});
    ASSERT_TRUE(waitReport("posted", "localhost:8080"));

    int seen = reports().size();
    navigateFrame("http://127.0.0.1:8080/");
    ASSERT_TRUE(waitReport("ready", "127.0.0.1:8080", seen));
    const fs::path saved = home.path / "saved-report.txt";
    QString title, proposed;
    dialogs.expect([&](QFileDialog& d) {
        title = d.windowTitle();
        proposed = d.selectedFiles().isEmpty() ? "" : QFileInfo(d.selectedFiles().front()).fileName();
        screenshot("4-save-dialog", false);
        choose(d, saved);
    });
    // The shell's own window is not the frame.
    js(page(), "window.postMessage({type: 'orx-desktop-download', blob: new Blob(['self']), name: 'self.bin'}, '*'); true");
    // Text instead of a binary object is ignored; the next one is saved
    // under the last element of its name.
    postFromFrame(QJsonArray{QJsonObject{{"name", "text.bin"}, {"text", "not a blob"}},
                             QJsonObject{{"name", "dir/sub/report.txt"}, {"blob", "hello desktop"}}});

    ASSERT_TRUE(waitUntil([&] { return slurp(saved) == "hello desktop"; }))
        << "dialogs: " << dialogs.opened() << " reports: " << QJsonDocument(reports()).toJson().toStdString();
    EXPECT_EQ(title, "保存文件");
    EXPECT_EQ(proposed, "report.txt");
    EXPECT_EQ(modeOf(saved), 0600u);
    EXPECT_EQ(dialogs.opened(), 1);  // none for the ignored messages

    // Cancel posts nothing; a failed write comes back as "orx-desktop-error".
    seen = reports().size();
    dialogs.expect([&](QFileDialog& d) {
        proposed = QFileInfo(d.selectedFiles().front()).fileName();
        d.reject();
    });
    postFromFrame(QJsonArray{QJsonObject{{"name", ""}, {"blob", "cancelled"}}});
    ASSERT_TRUE(waitUntil([&] { return dialogs.idle() && dialogs.opened() == 2; }));
    EXPECT_EQ(proposed, "download");  // an empty name

    // A folder that exists (the dialog accepts it) but takes no new files,
    // not even from root.
    const fs::path unwritable = "/sys/orx-window-test.bin";
    dialogs.expect([&](QFileDialog& d) {
        choose(d, unwritable);
    });
    postFromFrame(QJsonArray{QJsonObject{{"name", "x.bin"}, {"blob", "lost"}}});
    auto error = waitReport("error", "127.0.0.1:8080", seen);
    ASSERT_TRUE(error) << "dialogs: " << dialogs.opened() << " reports: " << QJsonDocument(reports()).toJson().toStdString();
    EXPECT_EQ((*error)["origin"].toString(), "orx://app");
    EXPECT_EQ((*error)["message"].toString().toStdString(), "open " + unwritable.string() + ": Permission denied");
    int errors = 0;
    for (const auto& r : reports()) errors += r.toObject()["what"].toString() == "error";
    EXPECT_EQ(errors, 1);  // nothing for the cancel
    EXPECT_EQ(dialogs.opened(), 3);
    EXPECT_FALSE(fs::exists(unwritable));
}

TEST_F(WindowTest, TheConsoleFramePlaysCopiesAndGoesFullScreen) {
    start();
    ASSERT_TRUE(app->ConfigureTURN("relay", "relay-pass-1"));
    ASSERT_TRUE(app->CreateAccount("operator", "operator-pass"));
    openWindow();
    ASSERT_TRUE(waitReport("ready", "127.0.0.1:8080"));

    // Media plays without a gesture, and the console may write the
    // clipboard.
    int seen = reports().size();
    frameCommand("{type: 'orx-test-play'}");
    auto played = waitReport("played", "127.0.0.1:8080", seen, 15000);
    EXPECT_TRUE(played) << QJsonDocument(reports()).toJson().toStdString();
    // Without a window manager the test gives the window the focus itself.
    QApplication::setActiveWindow(window_.get());
    window_->centralWidget()->setFocus();
    waitUntil([&] { return js(page(), "document.hasFocus()").toBool(); }, 5000);
    js(page(), "document.getElementById('console').focus(); "
               "document.getElementById('console').contentWindow.postMessage({type: 'orx-test-copy', text: 'orx-clip'}, '*'); true");
    auto copied = waitReport("copied", "127.0.0.1:8080", seen, 15000);
    EXPECT_TRUE(copied) << QJsonDocument(reports()).toJson().toStdString();
    EXPECT_TRUE(waitUntil([] { return QGuiApplication::clipboard()->text() == "orx-clip"; }, 5000));

    // Full screen, asked for by the console on a click, is granted.
    seen = reports().size();
    frameCommand("{type: 'orx-test-arm-fullscreen'}");
    ASSERT_TRUE(waitReport("armed", "127.0.0.1:8080", seen));
    click(*window_->centralWidget(), QPoint(300, 300));
    EXPECT_TRUE(waitReport("fullscreen", "127.0.0.1:8080", seen, 15000)) << QJsonDocument(reports()).toJson().toStdString();
    EXPECT_TRUE(waitUntil([&] { return window_->isFullScreen(); }, 5000));
    frameCommand("{type: 'orx-test-exit-fullscreen'}");
    EXPECT_TRUE(waitReport("normal", "127.0.0.1:8080", seen, 15000));
    EXPECT_TRUE(waitUntil([&] { return !window_->isFullScreen(); }, 5000));

    // The top of the window keeps the shell page (the host object is bound
    // to it); only the frame shows other documents.
    js(page(), "location.href = 'http://127.0.0.1:8080/'; true");
    waitUntil([] { return false; }, 1500);
    EXPECT_EQ(page()->url().toString(), "orx://app/index.html");
    EXPECT_TRUE(shown("console"));
}

TEST_F(WindowTest, StartUpFailureShowsTheErrorAndNothingElse) {
    asio::io_context ioc;
    asio::ip::tcp::acceptor holder(ioc, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 8080));
    start();
    ASSERT_NE(app->startupError, "");
    openWindow();
    ASSERT_TRUE(waitUntil([&] { return text("status") == "启动失败"; }));
    EXPECT_EQ(text("error").toStdString(), app->startupError);
    EXPECT_EQ(text("error").toStdString().rfind("8080 端口已被占用或无法监听，请关闭其他中控实例：", 0), 0u);
    EXPECT_TRUE(hidden("turn-form"));
    EXPECT_TRUE(hidden("account-form"));
    EXPECT_TRUE(hidden("console"));
    EXPECT_EQ(js(page(), "getComputedStyle(document.getElementById('error')).color").toString(), "rgb(186, 37, 53)");
    screenshot("5-startup-failure");
}

TEST_F(WindowTest, StopRunsOnceWhicheverComesFirst) {
    for (bool windowFirst : {true, false}) {
        SCOPED_TRACE(windowFirst ? "window closes first" : "entry returns first");
        // A host of its own for each case.
        app->stop();
        fs::current_path(startDir_);
        app = std::make_unique<host::DesktopApp>();
        api::config() = api::Config{};
        start();
        ASSERT_EQ(app->startupError, "");
        openWindow();
        ASSERT_TRUE(waitUntil([&] { return shown("turn-form"); }));
        EXPECT_FALSE(tcpPortFree(8080));
        if (windowFirst) {
            window_->close();  // the shut-down hook
            EXPECT_EQ(app->stopRuns(), 1);
            EXPECT_TRUE(tcpPortFree(8080));
            window_.reset();
            app->stop();  // the end of the entry
        } else {
            app->stop();
            EXPECT_EQ(app->stopRuns(), 1);
            window_->close();
            window_.reset();
        }
        EXPECT_EQ(app->stopRuns(), 1);
        EXPECT_TRUE(tcpPortFree(8080));
        // The log file was closed by stop: later lines do not reach it.
        auto before = slurp(home.path / "data" / "desktop.log");
        log::line("after stop");
        EXPECT_EQ(slurp(home.path / "data" / "desktop.log"), before);
    }
}

// The program itself: with a display it opens the window on the shell page
// (a remote-debugging port set by the test shows the page), and SIGTERM
// closes it; with -headless, or a display that is not there, it runs the
// terminal first run as before.
// `env` as "NAME=value" texts; the test keys are added.
struct Program : test::StationProcess {
    Program(const fs::path& home, std::vector<std::string> args, const std::vector<std::string>& env)
        : StationProcess(ORX_STATION_BINARY, home, std::move(args), withKeys(env)) {}
    int wait(int ms) { return StationProcess::wait(std::chrono::milliseconds(ms)); }

    static std::map<std::string, std::string> withKeys(const std::vector<std::string>& env) {
        std::map<std::string, std::string> m = {{"ORX_AUTH_KEY", test::kAuthKeyHex}, {"ORX_DEVICE_KEY", test::kDeviceKeyHex}};
        for (const auto& e : env) {
            auto eq = e.find('=');
            m[e.substr(0, eq)] = eq == std::string::npos ? "" : e.substr(eq + 1);
        }
        return m;
    }
};

// The pages the web engine's remote-debugging endpoint lists, as JSON text.
std::string debugTargets(unsigned short port) {
    try {
        auto r = test::request(port, "GET", "/json/list");
        return r.status == 200 ? r.body : "";
    } catch (...) {
        return "";
    }
}

TEST(Program, OpensTheWindowByDefaultAndHeadlessRunsWithout) {
    test::TempDir home;
    const char* display = std::getenv("DISPLAY");
    ASSERT_TRUE(display);
    {
        Program program(home.path, {}, {std::string("DISPLAY=") + display, "QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:9339"});
        std::string targets;
        ASSERT_TRUE(waitUntil([&] {
            targets = debugTargets(9339);
            return targets.find("orx://app/index.html") != std::string::npos &&
                   targets.find("ORX 中央控制系统") != std::string::npos;
        }, 60000)) << program.stderrText();
        EXPECT_NE(targets.find("ORX 中央控制系统"), std::string::npos) << targets;
        EXPECT_FALSE(tcpPortFree(8080));
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait(30000), 0) << program.stderrText();
        EXPECT_TRUE(tcpPortFree(8080));
        EXPECT_TRUE(fs::is_directory(home.path / "cfg" / "Orlavex" / "WebView2"));
    }
    {
        Program program(home.path, {"-headless"},
                        {std::string("DISPLAY=") + display, "QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:9339",
                         "ORX_TURN_USERNAME=relay", "ORX_TURN_PASSWORD=relay-pass-1", "ORX_ADMIN_USERNAME=operator",
                         "ORX_ADMIN_PASSWORD=operator-pass"});
        ASSERT_TRUE(test::waitServing(8080, std::chrono::seconds(60))) << program.stderrText();
        EXPECT_EQ(debugTargets(9339), "");  // no web engine in this process
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait(30000), 0) << program.stderrText();
    }
    {
        // A local display that does not exist counts as none.
        Program program(home.path, {},
                        {"DISPLAY=:4242", "QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:9339", "ORX_ADMIN_USERNAME=operator",
                         "ORX_ADMIN_PASSWORD=operator-pass"});
        ASSERT_TRUE(test::waitServing(8080, std::chrono::seconds(60))) << program.stderrText();
        EXPECT_EQ(debugTargets(9339), "");
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait(30000), 0) << program.stderrText();
    }
}

}  // namespace
}  // namespace orx::window

namespace {

pid_t xvfbPid = -1;

void stopXvfb() {
    if (xvfbPid > 0) {
        kill(xvfbPid, SIGTERM);
        waitpid(xvfbPid, nullptr, 0);
    }
}

// Starts a private X server and returns its display name, or "".
std::string startXvfb() {
    int fds[2];
    if (pipe(fds) != 0) return "";
    xvfbPid = fork();
    if (xvfbPid == 0) {
        close(fds[0]);
        int devnull = ::open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, 20000) > 0) {
        char c;
        if (read(fds[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    close(fds[0]);
    return number.empty() ? "" : ":" + number;
}

}  // namespace

// Loopback only, in a namespace of the test's own (the fixed ports 8080 and
// 3478 and the remote-debugging port); a private X server for the window.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
        std::fprintf(stderr, "skipped: cannot make a private network namespace (needs root)\n");
        return 77;
    }
    std::string display = startXvfb();
    if (display.empty()) {
        std::fprintf(stderr, "skipped: Xvfb is not available\n");
        stopXvfb();
        return 77;
    }
    ::setenv("DISPLAY", display.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    orx::window::prepareProcess();
    int code;
    {
        int qargc = 1;
        char* qargv[] = {argv[0], nullptr};
        QApplication app(qargc, qargv);
        QApplication::setQuitOnLastWindowClosed(false);
        code = RUN_ALL_TESTS();
    }
    stopXvfb();
    return code;
}
