/*
 * Runs the desktop hub. start prepares the data folder, the log, the port 8080 listener, the
 * database, the configuration and security. It then either starts the relay, signaling hub and
 * HTTP server at once, or waits until ConfigureTURN has saved relay credentials. ConfigureTURN,
 * CreateAccount, Status and stop take setupMu_, and stop runs its shutdown once and marks the app
 * stopped so later setup calls fail. SaveFile decodes base64 content from the page and writes it
 * to a path the user picks in the window's save dialog.
 */
#include "host/desktop_app.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "api/accounts.hpp"
#include "api/config.hpp"
#include "api/database.hpp"
#include "api/security.hpp"
#include "api/turn_setup.hpp"
#include "http/routes.hpp"
#include "http/server.hpp"
#include "relay/turn_server.hpp"
#include "signaling/hub.hpp"
#include "api/share_grants.hpp"
#include "util/log.hpp"

namespace orx::host {
namespace fs = std::filesystem;

namespace {
// Bridge calls that arrive after the shut-down sequence (the page may still
// be open for a moment) have nothing left to work on.
constexpr const char* kStopped = "中控已停止";
}  // namespace

// An absolute $XDG_CONFIG_HOME wins, and a relative one is an error; otherwise the result is
// $HOME/.config.
Result<std::string> userConfigDir() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg) {
        if (xdg[0] != '/') return fail("path in $XDG_CONFIG_HOME is relative");
        return std::string(xdg);
    }
    const char* home = std::getenv("HOME");
    if (!home || !*home) return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    return std::string(home) + "/.config";
}

int DesktopApp::networkThreads() {
    const char* v = std::getenv("ORX_NET_THREADS");
    // atoi yields 0 for non-numeric text, which like any value outside 1 to 64 falls back to one
    // thread.
    int n = v ? std::atoi(v) : 1;
    return n >= 1 && n <= 64 ? n : 1;
}

DesktopApp::DesktopApp() = default;

DesktopApp::~DesktopApp() { stop(); }

namespace {

// mkdir -p with a mode for every folder it creates.
orx::Status makeDirs(const std::string& path, mode_t mode) {
    // Creates each prefix in turn: "a/b/c" tries "a", "a/b" and "a/b/c"; the empty prefix before a
    // leading slash is skipped, and EEXIST is ignored.
    std::string cur;
    size_t i = 0;
    while (i <= path.size()) {
        size_t slash = path.find('/', i);
        if (slash == std::string::npos) slash = path.size();
        cur = path.substr(0, slash);
        i = slash + 1;
        if (cur.empty()) continue;
        if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return fail("mkdir " + cur + ": " + std::strerror(errno));
    }
    struct stat st{};
    // The final stat catches a path whose last component already exists as something other than a
    // directory.
    if (::stat(path.c_str(), &st) != 0) return fail("mkdir " + path + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return fail("mkdir " + path + ": not a directory");
    return {};
}

}  // namespace

orx::Status DesktopApp::start(const std::string& configPathArg) {
    if (auto s = makeDirs(dataDir, 0700); !s) return s;
    // From here on the relative paths (log, subfolders, database, default config) all resolve
    // inside dataDir.
    if (::chdir(dataDir.c_str()) != 0) return fail("chdir " + dataDir + ": " + std::strerror(errno));
    if (auto s = log::openFile("desktop.log"); !s) return s;
    logOpen_ = true;

    ioc_ = std::make_unique<boost::asio::io_context>(networkThreads());
    boost::system::error_code ec;
    // Binding comes early, so a second instance fails before it opens the database or loads
    // config.
    auto listener = http::bindListener(*ioc_, 8080, ec);
    if (ec)
        return fail("8080 端口已被占用或无法监听，请关闭其他中控实例：listen tcp :8080: bind: " + ec.message());
    auto closeListener = [&] {
        boost::system::error_code ignored;
        listener.close(ignored);
    };

    for (const char* dir : {"script", "file", "uiConfig", "uiData"}) {
        if (auto s = makeDirs(dir, 0755); !s) {
            closeListener();
            return s;
        }
    }
    if (auto s = api::OpenDB("orx.db"); !s) {
        dbOpen_ = true;  // a half-opened handle is still closed by stop
        closeListener();
        return s;
    }
    dbOpen_ = true;
    configPath_ = configPathArg.empty() ? "config.json" : configPathArg;
    struct stat st{};
    bool exists = ::stat(configPath_.c_str(), &st) == 0;
    // The config is loaded when the file exists, when stat failed for a reason other than ENOENT,
    // or when a path was given; only a missing default file falls back to the defaults.
    if (exists || errno != ENOENT || !configPathArg.empty()) {
        if (auto s = api::LoadConfig(configPath_); !s) {
            closeListener();
            return s;
        }
    }
    if (auto s = api::InitSecurity(); !s) {
        closeListener();
        return s;
    }
    std::string ip = api::GetLocalIP();
    if (ip.empty()) ip = "127.0.0.1";
    if (ip.find(':') != std::string::npos) ip = "[" + ip + "]";
    publicURL = "http://" + ip + ":8080";

    listener_ = std::make_unique<boost::asio::ip::tcp::acceptor>(std::move(listener));
    // With no usable TURN pair, the listener stays open but unserved until ConfigureTURN starts
    // the services.
    needsTURN_ = api::NeedsTURNSetup();
    if (!needsTURN_) {
        if (auto s = startServicesLocked(); !s) {
            boost::system::error_code ignored;
            listener_->close(ignored);
            listener_.reset();
            return s;
        }
    }
    return {};
}

orx::Status DesktopApp::startServices() { return startServicesLocked(); }

orx::Status DesktopApp::startServicesLocked() {
    // listener_ is gone after stop or after a successful start, since serve consumes it, so a
    // second start fails here.
    if (!listener_) return fail(kStopped);
    // The network threads run from the first start on (a retried start after a
    // failed one reuses them); the work guard keeps them waiting for work.
    if (threads_.empty()) {
        work_ = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
            ioc_->get_executor());
        for (int i = 0; i < networkThreads(); ++i) threads_.emplace_back([this] { ioc_->run(); });
    }
    const api::Config& c = api::config();
    relay::RelaySettings relaySettings;
    relaySettings.relayAddress = c.TurnIP;
    // The relay address falls back from the configured TurnIP to the local IP and then to
    // loopback.
    if (relaySettings.relayAddress.empty()) relaySettings.relayAddress = api::GetLocalIP();
    if (relaySettings.relayAddress.empty()) relaySettings.relayAddress = "127.0.0.1";
    relaySettings.username = c.TurnUsername;
    relaySettings.password = c.TurnPassword;
    relaySettings.port = c.TurnPort;
    relaySettings.tlsCert = c.TurnTLSCert;
    relaySettings.tlsKey = c.TurnTLSKey;
    relaySettings.tlsPort = c.TurnTLSPort;
    auto turn = relay::startTurnServer(*ioc_, relaySettings);
    if (!turn) return std::unexpected(turn.error());
    turn_ = *turn;

    signaling_ = std::make_shared<signaling::SignalingServer>();
    std::weak_ptr<signaling::SignalingServer> hub = signaling_;
    // A weak reference keeps the share store from holding the hub alive; once the hub is gone,
    // revocations no longer reach it.
    api::setRevokeShareHook([hub](const std::string& token) {
        if (auto h = hub.lock()) h->RevokeShare(token);
    });
    auto handler = http::newHTTPHandler(signaling_->handler());
    if (!handler) {
        // The relay is closed here so that a retried start can open it again.
        turn_->close();
        turn_.reset();
        return std::unexpected(handler.error());
    }

    server_ = std::make_shared<http::HttpServer>(*ioc_, std::move(*handler));
    server_->serve(std::move(*listener_), [](std::string err) { log::f("HTTP 服务停止: {}", err); });
    listener_.reset();
    log::f("桌面中控已启动，局域网地址 {}，数据目录 {}", publicURL, dataDir);
    return {};
}

void DesktopApp::stop() {
    std::lock_guard lock(setupMu_);
    // call_once makes a second stop, such as the destructor after an explicit stop, do nothing, so
    // stopRuns_ never exceeds 1.
    std::call_once(once_, [this] {
        stopped_ = true;
        ++stopRuns_;
        if (listener_) {
            boost::system::error_code ignored;
            listener_->close(ignored);
            listener_.reset();
        }
        // Servers are closed before the io_context stops and its threads are joined; the database
        // and log close last, once no handler can use them.
        if (server_) server_->close();
        if (signaling_) signaling_->closeAll();
        if (turn_) turn_->close();
        if (ioc_) {
            ioc_->stop();
            for (auto& t : threads_) t.join();
            threads_.clear();
        }
        if (dbOpen_) api::db().close();
        if (logOpen_) log::closeFile();
    });
}

DesktopStatus DesktopApp::Status() {
    std::lock_guard lock(setupMu_);
    DesktopStatus st;
    st.Error = startupError;
    st.NeedsTURN = needsTURN_;
    st.URL = "http://127.0.0.1:8080";
    st.PublicURL = publicURL;
    st.DataDir = dataDir;
    // The account check is skipped after a startup error or stop, when the database may be closed.
    if (startupError.empty() && !stopped_) st.NeedsAccount = !api::HasAnyUser();
    return st;
}

int DesktopApp::stopRuns() const {
    std::lock_guard lock(setupMu_);
    return stopRuns_;
}

orx::Status DesktopApp::ConfigureTURN(const std::string& username, const std::string& password) {
    std::lock_guard lock(setupMu_);
    if (!startupError.empty()) return fail(startupError);
    if (stopped_) return fail(kStopped);
    if (!needsTURN_) return fail("TURN 已配置，如需修改请编辑配置文件并重启");
    // The credentials are saved before the services start, and needsTURN_ is cleared only if the
    // start succeeds, so a failed start can be retried with another pair.
    if (auto s = api::SaveTURNCredentials(configPath_, username, password); !s) return s;
    if (auto s = startServicesLocked(); !s) return s;
    needsTURN_ = false;
    return {};
}

orx::Status DesktopApp::CreateAccount(const std::string& username, const std::string& password) {
    std::lock_guard lock(setupMu_);
    if (!startupError.empty()) return fail(startupError);
    if (stopped_) return fail(kStopped);
    if (needsTURN_) return fail("请先设置 TURN 账号密码");
    return api::CreateInitialDesktopUser(username, password);
}

void DesktopApp::setWindowContext(std::shared_ptr<WindowContext> ctx) {
    std::lock_guard lock(ctxMu_);
    ctx_ = std::move(ctx);
}

std::string saveFileBaseName(const std::string& name) {
    // Strips trailing slashes and keeps the last component: "a/b/" gives "b", while "///", "." and
    // ".." give "".
    size_t end = name.find_last_not_of('/');
    if (end == std::string::npos) return "";
    size_t slash = name.find_last_of('/', end);
    size_t begin = slash == std::string::npos ? 0 : slash + 1;
    std::string base = name.substr(begin, end + 1 - begin);
    return base == "." || base == ".." ? "" : base;
}

orx::Status DesktopApp::SaveFile(const std::string& name, const std::string& content) {
    std::lock_guard lock(saveMu_);
    std::shared_ptr<WindowContext> ctx;
    {
        std::lock_guard ctxLock(ctxMu_);
        ctx = ctx_;
    }
    if (!ctx) return fail("窗口尚未准备好");
    auto chosen = ctx->SaveFileDialog("保存文件", saveFileBaseName(name));
    if (!chosen) return std::unexpected(chosen.error());
    // An empty result means the dialog was cancelled, which succeeds without writing anything.
    if (!*chosen || (*chosen)->empty()) return {};
    const std::string& path = **chosen;

    // Sized for the largest decoding: 8 base64 characters give a 9-byte buffer for at most 6 bytes
    // of output.
    std::string bytes(content.size() / 4 * 3 + 3, '\0');
    size_t len = 0;
    const char* end = nullptr;
    // Decoding must consume the whole content, so trailing characters that are not base64 are
    // refused.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), content.data(), content.size(),
                          nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != content.data() + content.size())
        return fail("illegal base64 data in the file content");
    bytes.resize(len);

    // A new file is created with mode 0600 (before umask), and an existing one is truncated.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail("open " + path + ": " + std::strerror(errno));
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::string err = "write " + path + ": " + std::strerror(errno);
            ::close(fd);
            return fail(err);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return fail("close " + path + ": " + std::strerror(errno));
    return {};
}

}  // namespace orx::host
