// The one host object: owns the data directory, the log file, the bound port
// 8080, the database, the services and the network threads; starts them in a
// fixed order and stops them once, in a fixed order.
//
// Status, ConfigureTURN, CreateAccount and stop are serialised by setupMu
// (they may be called from several threads at once).
#pragma once
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/error.hpp"

namespace orx::http {
class HttpServer;
}
namespace orx::signaling {
class SignalingServer;
}
namespace orx::relay {
class TurnServer;
}

namespace orx::host {

// What the first-run shell asks for.
struct DesktopStatus {
    std::string Error;          // "error"
    bool NeedsAccount = false;  // "needsAccount"
    bool NeedsTURN = false;     // "needsTURN"
    std::string URL;            // "url"
    std::string PublicURL;      // "publicURL"
    std::string DataDir;        // "dataDir"
};

class DesktopApp {
public:
    DesktopApp();
    ~DesktopApp();

    std::string dataDir;
    std::string startupError;
    std::string publicURL;

    orx::Status start(const std::string& configPathArg);
    orx::Status startServices();
    void stop();

    // Bridge methods.
    DesktopStatus Status();
    orx::Status ConfigureTURN(const std::string& username, const std::string& password);
    orx::Status CreateAccount(const std::string& username, const std::string& password);

    bool needsTURN() const { return needsTURN_; }

    // Network threads serving every socket (measured: one beats two on this
    // kind of machine when the load generator shares the cores).
    static int networkThreads();

private:
    orx::Status startServicesLocked();

    std::unique_ptr<boost::asio::io_context> ioc_;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    std::shared_ptr<http::HttpServer> server_;
    std::shared_ptr<relay::TurnServer> turn_;
    std::shared_ptr<signaling::SignalingServer> signaling_;
    bool logOpen_ = false;
    bool dbOpen_ = false;
    std::once_flag once_;
    std::mutex saveMu_;
    std::mutex setupMu_;
    std::string configPath_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> listener_;
    bool needsTURN_ = false;
};

// The user's configuration directory: $XDG_CONFIG_HOME (absolute), else
// $HOME/.config.
Result<std::string> userConfigDir();

}  // namespace orx::host
