// Running the window from the process entry: the display check, what the
// web engine needs before Qt starts, the application loop, and the close
// request of the signal thread.
#include <unistd.h>

#include <QApplication>
#include <QPointer>

#include <cstdlib>
#include <mutex>

#include "window/shell_scheme.hpp"
#include "window/shell_window.hpp"
#include "window/window.hpp"

// Resources of a static library must be initialised by name from outside
// any namespace.
static void initShellResources() { Q_INIT_RESOURCE(shell); }

namespace orx::window {
namespace {
// Guards windowRunning: while it is true the application object exists.
std::mutex runningMu;
bool windowRunning = false;
QPointer<ShellWindow> runningWindow;  // used on the application's thread only

void setRunning(bool running) {
    std::lock_guard lock(runningMu);
    windowRunning = running;
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace

bool hasDisplay() {
    // Wayland: the socket, relative to the runtime folder unless absolute.
    std::string wayland = env("WAYLAND_DISPLAY");
    if (!wayland.empty()) {
        std::string runtime = env("XDG_RUNTIME_DIR");
        if (wayland[0] == '/' ? exists(wayland) : !runtime.empty() && exists(runtime + "/" + wayland)) return true;
    }
    // X11: a local display (":N" or ":N.S") must have its socket; Qt would
    // abort the process on a display it cannot reach. Remote displays
    // (host:N, forwarded ones) are taken as given.
    std::string x = env("DISPLAY");
    if (x.empty()) return false;
    if (x[0] != ':') return true;
    const size_t dot = x.find('.');
    std::string number = x.substr(1, dot == std::string::npos ? std::string::npos : dot - 1);
    return !number.empty() && exists("/tmp/.X11-unix/X" + number);
}

void prepareProcess() {
    // Chromium's sandbox refuses to run as root; only then is it switched off.
    if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QCoreApplication::setApplicationName(QStringLiteral("orx-station"));
    registerShellScheme();
    initShellResources();
}

Status runWindow(host::DesktopApp& app, const std::string& program) {
    prepareProcess();
    // Only the program name: the station's own options mean nothing to Qt
    // or Chromium.
    std::string arg0 = program;
    int argc = 1;
    char* argv[] = {arg0.data(), nullptr};
    QApplication qapp(argc, argv);
    int code = 0;
    {
        ShellWindow window(app);
        runningWindow = &window;
        window.show();
        window.open();
        setRunning(true);
        code = qapp.exec();
        setRunning(false);
        runningWindow = nullptr;
    }
    if (code != 0) return fail("窗口退出，状态 " + std::to_string(code));
    return {};
}

bool requestClose() {
    std::lock_guard lock(runningMu);
    if (!windowRunning) return false;
    return QMetaObject::invokeMethod(
        qApp,
        [] {
            // Closing runs the shut-down hook; a window that refuses to close
            // still lets the application end.
            if (!runningWindow || !runningWindow->close()) QCoreApplication::quit();
        },
        Qt::QueuedConnection);
}

}  // namespace orx::window
