/*
 * Drives the headless first run: runFirstRun keeps asking the host for its status and, while relay
 * credentials or an administrator account are missing, runs the matching step before asking again.
 * In each step, runStep either reads credentials once from environment variables or prompts on the
 * terminal until the host accepts them. Password prompts turn off terminal echo and store the old
 * settings in echoOff and savedTerm. restoreTerminal puts those settings back, and because it
 * exchanges the flag it restores at most once for each time echo was switched off.
 */
#include "host/first_run.hpp"

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <string>

namespace orx::host {
namespace {

std::atomic<bool> echoOff{false};
termios savedTerm{};

// Returns false only when input ended before any character was read, so a last line without a
// newline still counts. A trailing carriage return is dropped, so "abc\r\n" gives "abc".
bool readLine(std::FILE* in, std::string& out) {
    out.clear();
    int c;
    while ((c = std::fgetc(in)) != EOF && c != '\n') out += static_cast<char>(c);
    if (c == EOF && out.empty()) return false;
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return true;
}

// The label goes to stderr and is flushed so it shows before the read blocks. Echo is hidden only
// for secret fields read from a terminal. TCSAFLUSH also discards input typed before the prompt.
bool ask(std::FILE* in, const std::string& label, std::string& out, bool secret) {
    std::cerr << label << "：" << std::flush;
    int fd = ::fileno(in);
    bool hide = secret && ::isatty(fd);
    if (hide && tcgetattr(fd, &savedTerm) == 0) {
        termios t = savedTerm;
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(fd, TCSAFLUSH, &t);
        echoOff = true;
    }
    bool ok = readLine(in, out);
    // The Enter key was not echoed, so a newline is printed to keep the next prompt on its own
    // line.
    if (hide) {
        restoreTerminal();
        std::cerr << "\n";
    }
    return ok;
}

// An unset variable gives "", which runStep treats the same as an empty one.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

struct Step {
    const char* intro;      // the shell page's status line
    const char* userLabel;  // field labels
    const char* passLabel;
    const char* confirmLabel;
    const char* mismatch;
    const char* userEnv;
    const char* passEnv;
};

const Step kTurnStep{"请设置 TURN 中继账号密码，保存后下次启动自动复用。此账号与管理员登录账号独立。",
                     "TURN 用户名", "TURN 密码", "确认 TURN 密码", "两次 TURN 密码不一致",
                     "ORX_TURN_USERNAME", "ORX_TURN_PASSWORD"};
const Step kAccountStep{"首次运行，请创建管理员账号。", "管理员用户名", "密码", "确认密码", "两次密码不一致",
                        "ORX_ADMIN_USERNAME", "ORX_ADMIN_PASSWORD"};

// Asks until the bridge method accepts; returns false when input ended.
template <class Submit>
bool runStep(const Step& step, std::FILE* in, bool interactive, Submit submit, int& exitCode) {
    // Without a terminal both variables must be non-empty, and the host gets one try; a refusal
    // ends the run with status 1.
    std::cerr << step.intro << "\n";
    if (!interactive) {
        std::string user = env(step.userEnv), pass = env(step.passEnv);
        if (user.empty() || pass.empty()) {
            std::cerr << "没有终端可以询问：请设置环境变量 " << step.userEnv << " 和 " << step.passEnv << "\n";
            exitCode = 1;
            return false;
        }
        if (auto s = submit(user, pass); !s) {
            std::cerr << s.error().message << "\n";
            exitCode = 1;
            return false;
        }
        return true;
    }
    for (;;) {
        std::string user, pass, confirm;
        if (!ask(in, step.userLabel, user, false) || !ask(in, step.passLabel, pass, true) ||
            !ask(in, step.confirmLabel, confirm, true)) {
            exitCode = 1;
            return false;
        }
        // A mismatch or a refusal from the host starts the whole step again, username included.
        // Only input ending exits.
        if (pass != confirm) {
            std::cerr << step.mismatch << "\n";
            continue;
        }
        if (auto s = submit(user, pass); !s) {
            std::cerr << s.error().message << "\n";
            continue;
        }
        return true;
    }
}

}  // namespace

void restoreTerminal() {
    if (echoOff.exchange(false)) tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerm);
}

int runFirstRun(DesktopApp& app, std::FILE* in, bool interactive) {
    // After each accepted step the status is read again, so the relay step always runs before the
    // account step and each step runs only while the host still reports it as needed.
    for (;;) {
        auto st = app.Status();
        if (!st.Error.empty()) {
            std::cerr << "启动失败\n" << st.Error << "\n";
            return 1;
        }
        int exitCode = 0;
        if (st.NeedsTURN) {
            auto submit = [&](const std::string& u, const std::string& p) { return app.ConfigureTURN(u, p); };
            if (!runStep(kTurnStep, in, interactive, submit, exitCode)) return exitCode;
            continue;
        }
        if (st.NeedsAccount) {
            auto submit = [&](const std::string& u, const std::string& p) { return app.CreateAccount(u, p); };
            if (!runStep(kAccountStep, in, interactive, submit, exitCode)) return exitCode;
            continue;
        }
        std::cerr << "控制台：" << st.URL << "（局域网：" << st.PublicURL << "）\n"
                  << "数据目录：" << st.DataDir << "\n";
        return 0;
    }
}

}  // namespace orx::host
