// Process entry: options, the data directory, the host, and (until the
// desktop window exists) the first run on the terminal. SIGINT and SIGTERM
// stop the station once and end the process with status 0.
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

    std::thread([&app, signals] {
        int sig = 0;
        sigwait(&signals, &sig);
        orx::host::restoreTerminal();
        app.stop();
        std::fflush(nullptr);
        std::_Exit(0);
    }).detach();

    if (app.startupError.empty()) {
        if (auto s = app.start(configPath); !s) app.startupError = s.error().message;
    }

    int code = orx::host::runFirstRun(app, stdin, ::isatty(STDIN_FILENO));
    if (code != 0) {
        app.stop();
        return code;
    }
    // Serving until a signal arrives.
    for (;;) pause();
}
