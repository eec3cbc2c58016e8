// The one host object: owns the data directory, the log file, the bound port
// 8080, the database, the services and the network threads; starts them in a
// fixed order and stops them once, in a fixed order.
//
// Status, ConfigureTURN, CreateAccount and stop are serialised by setupMu
// (they may be called from several threads at once); SaveFile is serialised
// by saveMu alone, so a save dialog never blocks the others.
//
// The host knows nothing of the window toolkit: the window hands it a
// WindowContext in its start-up hook and calls stop in its shut-down hook.
#pragma once
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <mutex>
#include <optional>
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

// What the host needs of the running window. Implemented by the window;
// called from bridge threads, never from the window's own thread.
class WindowContext {
public:
    virtual ~WindowContext() = default;
    // Shows the native save-file dialog with `title`, proposing `fileName`
    // (no folder, no file-type filters) and waits for it to close. Returns
    // the chosen path, nullopt when the operator cancelled, or the dialog's
    // own failure.
    virtual Result<std::optional<std::string>> SaveFileDialog(const std::string& title, const std::string& fileName) = 0;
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
    // Asks the operator where to save `name` (reduced to its last path
    // element) and writes the standard base64 `content` there (create or
    // truncate, permission 0600). Cancelling is a success.
    orx::Status SaveFile(const std::string& name, const std::string& content);

    // The window's start-up hook: from now on SaveFile can open dialogs.
    void setWindowContext(std::shared_ptr<WindowContext> ctx);

    bool needsTURN() const { return needsTURN_; }
    // How many times the shut-down sequence ran (0 or 1).
    int stopRuns() const;

    // Network threads serving every socket (measured: one beats two on this
    // kind of machine when the load generator shares the cores).
    static int networkThreads();

private:
    orx::Status startServicesLocked();

    std::shared_ptr<WindowContext> ctx_;  // guarded by ctxMu_; empty until the window started
    mutable std::mutex ctxMu_;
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
    mutable std::mutex setupMu_;
    std::string configPath_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> listener_;
    bool needsTURN_ = false;
    bool stopped_ = false;  // guarded by setupMu_: set by the shut-down sequence
    int stopRuns_ = 0;      // guarded by setupMu_
};

// The last element of a file name as offered to the save dialog: the part
// after the last "/", trailing slashes ignored; "." and ".." give "".
std::string saveFileBaseName(const std::string& name);

// The user's configuration directory: $XDG_CONFIG_HOME (absolute), else
// $HOME/.config.
Result<std::string> userConfigDir();

}  // namespace orx::host
