#include "host/desktop_app.hpp"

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
    int n = v ? std::atoi(v) : 1;
    return n >= 1 && n <= 64 ? n : 1;
}

DesktopApp::DesktopApp() = default;

DesktopApp::~DesktopApp() { stop(); }

namespace {

// mkdir -p with a mode for every folder it creates.
orx::Status makeDirs(const std::string& path, mode_t mode) {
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
    if (::stat(path.c_str(), &st) != 0) return fail("mkdir " + path + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return fail("mkdir " + path + ": not a directory");
    return {};
}

}  // namespace

orx::Status DesktopApp::start(const std::string& configPathArg) {
    if (auto s = makeDirs(dataDir, 0700); !s) return s;
    if (::chdir(dataDir.c_str()) != 0) return fail("chdir " + dataDir + ": " + std::strerror(errno));
    if (auto s = log::openFile("desktop.log"); !s) return s;
    logOpen_ = true;

    ioc_ = std::make_unique<boost::asio::io_context>(networkThreads());
    boost::system::error_code ec;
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
    api::setRevokeShareHook([hub](const std::string& token) {
        if (auto h = hub.lock()) h->RevokeShare(token);
    });
    auto handler = http::newHTTPHandler(signaling_->handler());
    if (!handler) {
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
    std::call_once(once_, [this] {
        if (listener_) {
            boost::system::error_code ignored;
            listener_->close(ignored);
            listener_.reset();
        }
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
    if (startupError.empty()) st.NeedsAccount = !api::HasAnyUser();
    return st;
}

orx::Status DesktopApp::ConfigureTURN(const std::string& username, const std::string& password) {
    std::lock_guard lock(setupMu_);
    if (!startupError.empty()) return fail(startupError);
    if (!needsTURN_) return fail("TURN 已配置，如需修改请编辑配置文件并重启");
    if (auto s = api::SaveTURNCredentials(configPath_, username, password); !s) return s;
    if (auto s = startServicesLocked(); !s) return s;
    needsTURN_ = false;
    return {};
}

orx::Status DesktopApp::CreateAccount(const std::string& username, const std::string& password) {
    std::lock_guard lock(setupMu_);
    if (!startupError.empty()) return fail(startupError);
    if (needsTURN_) return fail("请先设置 TURN 账号密码");
    return api::CreateInitialDesktopUser(username, password);
}

}  // namespace orx::host
