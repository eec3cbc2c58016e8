// Process entry: options, the data directory, the host, then the desktop
// window (which walks the operator through first run and shows the console)
// until it is closed. With -headless, or when no display is named, the first
// run happens on the terminal and the station serves until a signal.
//
// SIGINT and SIGTERM close the window (a second signal, or one without a
// window, stops the station at once and ends the process with status 0).
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "host/desktop_app.hpp"
#include "host/first_run.hpp"
#include "host/options.hpp"
#include "util/log.hpp"
#include "window/window.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string program = std::filesystem::path(argc > 0 ? argv[0] : "orx-station").filename().string();
    auto parsed = orx::host::parseOptions(program, args);
    if (!parsed.proceed) {
        std::cerr << parsed.output;
        return parsed.exitCode;
    }

    // Signals are taken by one thread; every other thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    orx::host::DesktopApp app;
    std::string configPath = parsed.options.config;
    if (!configPath.empty()) {
        std::error_code ec;
        auto abs = std::filesystem::absolute(configPath, ec);
        if (!ec) configPath = abs.string();
    }
    if (!parsed.options.dataDir.empty()) {
        std::error_code ec;
        app.dataDir = std::filesystem::absolute(parsed.options.dataDir, ec).lexically_normal().string();
        if (app.dataDir.size() > 1 && app.dataDir.back() == '/') app.dataDir.pop_back();
    } else if (auto dir = orx::host::userConfigDir(); dir) {
        app.dataDir = *dir + "/Orlavex";
    } else {
        app.startupError = dir.error().message;
    }

    const bool withWindow = !parsed.options.headless && orx::window::hasDisplay();
    std::thread([&app, signals] {
        bool closing = false;
        for (;;) {
            int sig = 0;
            sigwait(&signals, &sig);
            if (!closing && orx::window::requestClose()) {
                closing = true;
                continue;
            }
            orx::host::restoreTerminal();
            app.stop();
            std::fflush(nullptr);
            std::_Exit(0);
        }
    }).detach();

    if (app.startupError.empty()) {
        if (auto s = app.start(configPath); !s) app.startupError = s.error().message;
    }

    if (withWindow) {
        // A failed start-up is shown by the window; the process keeps
        // running until the window is closed. Stop runs once, whether the
        // window's shut-down hook got there first or not.
        if (auto s = orx::window::runWindow(app, program); !s) orx::log::line(s.error().message);
        app.stop();
        return 0;
    }

    int code = orx::host::runFirstRun(app, stdin, ::isatty(STDIN_FILENO));
    if (code != 0) {
        app.stop();
        return code;
    }
    // Serving until a signal arrives.
    for (;;) pause();
}
