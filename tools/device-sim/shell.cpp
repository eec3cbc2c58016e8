// Interactive shells on a pseudo-terminal and one-off commands for
// "execute_shell", both run confined to the phone's sandbox (see
// confine.cpp). Output of a shell leaves in "shell_output" messages of at
// most 9000 bytes (12000 Base64 characters), numbered from 1; at most 64 may
// wait for their "shell_ack" before the shell's output is held back.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <cerrno>
#include <cstring>

#include "sim.hpp"

namespace orx::sim {

namespace {

// Also the size of the read buffer, so each read of the terminal becomes exactly one
// "shell_output" message.
constexpr std::size_t kOutputBytes = 9000;    // 12000 characters of Base64
// readMore stops reading once sent minus acknowledged reaches this; e.g. 70 sent and 6
// acknowledged pauses output until the next "shell_ack".
constexpr std::int64_t kAckWindow = 64;
// Bytes past this are still read from the pipe but dropped, and the result is marked truncated.
constexpr std::size_t kCommandOutputLimit = 24 * 1024;

// Everything the child needs, built before fork.
struct ExecPlan {
    // argvp and envp point into argv and env, each ended by a null, in the form execve takes;
    // finish builds them before fork so the child allocates nothing.
    std::vector<std::string> argv, env;
    std::vector<char*> argvp, envp;
    std::string sandbox;
    // Null when confinement is off; the child then only changes into the sandbox folder.
    const Confinement* confinement = nullptr;
    void finish() {
        for (auto& a : argv) argvp.push_back(a.data());
        argvp.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
};

ExecPlan planFor(Device& device, std::vector<std::string> argv) {
    ExecPlan p;
    p.argv = std::move(argv);
    p.sandbox = fs::absolute(device.sandbox().root()).string();
    p.confinement = device.options().confine ? device.confinement().get() : nullptr;
    // Inside the confinement the sandbox appears at kHome, so HOME names that path; without it
    // HOME is the sandbox's host path.
    std::string home = p.confinement ? std::string(Sandbox::kHome) : p.sandbox;
    p.env = {"HOME=" + home, "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "TERM=xterm-256color", "LANG=C.UTF-8",
             "USER=mobile", "PS1=mobile@" + device.identity().name + ":\\w\\$ "};
    p.finish();
    return p;
}

// In the child: confine, then exec; on failure report errno through `status`.
[[noreturn]] void childExec(const ExecPlan& p, int status) {
    int err = 0;
    if (p.confinement) err = p.confinement->enter(p.sandbox.c_str());
    else if (::chdir(p.sandbox.c_str()) != 0) err = errno;
    if (err == 0) {
        ::execve(p.argvp[0], p.argvp.data(), p.envp.data());
        err = errno;
    }
    // Reached only on failure: the errno goes through the pipe. On success exec closes the
    // O_CLOEXEC pipe, so the parent reads end-of-file. _exit skips exit handlers and stdio buffers
    // inherited through fork.
    [[maybe_unused]] auto n = ::write(status, &err, sizeof err);
    ::_exit(127);
}

// After fork: 0 when the child reached exec, else its errno.
int childStatus(int status) {
    int err = 0;
    ssize_t n;
    // Blocks until the child has either exec'd or written its errno; an interrupted read is
    // retried.
    do n = ::read(status, &err, sizeof err);
    while (n < 0 && errno == EINTR);
    ::close(status);
    // End-of-file (nothing written) means exec succeeded; a partial read also counts as success.
    return n == sizeof err ? err : 0;
}

std::string shellPath(const Options& o) {
    // Checked on the host from the parent, before fork.
    if (::access(o.shell.c_str(), X_OK) == 0) return o.shell;
    return "/bin/sh";
}

int exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Shell convention: a kill by SIGKILL (9) gives 137; -1 covers any other state.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

struct Shell::Impl {
    Impl(asio::io_context& io) : pipe(io), reaper(io) {}
    std::weak_ptr<Session> session;
    std::string id;
    asio::posix::stream_descriptor pipe;
    asio::steady_timer reaper;
    // forkpty makes the child a session leader, so this is also its process group id, which
    // kill(-pid) targets.
    pid_t pid = -1;
    // sequence counts messages sent (first is 1); acked is the highest acknowledged and never
    // exceeds sequence.
    std::int64_t sequence = 0, acked = 0;
    // reading allows one outstanding read; ended is set by close or finish and stops every later
    // operation.
    bool reading = false, ended = false;
    std::array<std::uint8_t, kOutputBytes> buffer{};
};

Shell::Shell(std::weak_ptr<Session> session, std::string sessionId, asio::io_context& io) : impl_(std::make_unique<Impl>(io)) {
    impl_->session = std::move(session);
    impl_->id = std::move(sessionId);
}

Shell::~Shell() {
    // Still running when the object goes: kill the whole group and wait for it, blocking the loop.
    if (impl_->pid > 0 && !impl_->ended) {
        ::kill(-impl_->pid, SIGKILL);
        ::waitpid(impl_->pid, nullptr, 0);
    }
}

Status Shell::start(Device& device, int cols, int rows) {
    std::string sh = shellPath(device.options());
    std::vector<std::string> argv = {sh};
    // bash skips its startup files; any other shell is only made interactive.
    if (sh.ends_with("bash")) argv = {sh, "--noprofile", "--norc", "-i"};
    else argv.push_back("-i");
    ExecPlan plan = planFor(device, argv);
    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) return fail(std::string("无法启动终端: ") + std::strerror(errno));
    winsize ws{};
    // Values outside 0 to 65535 wrap in this cast.
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) {
        ::close(status[0]);
        ::close(status[1]);
        return fail(std::string("无法启动终端: ") + std::strerror(errno));
    }
    if (pid == 0) {
        ::close(status[0]);
        childExec(plan, status[1]);
    }
    ::close(status[1]);
    // Blocks the main loop until the child has exec'd or reported failure.
    if (int err = childStatus(status[0])) {
        ::close(master);
        ::waitpid(pid, nullptr, 0);
        return fail(std::string("无法启动受限终端: ") + std::strerror(err));
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    impl_->pid = pid;
    impl_->pipe.assign(master);
    readMore();
    return {};
}

void Shell::readMore() {
    auto& im = *impl_;
    // Returns early if ended, a read is pending, or the window of unacknowledged messages is full;
    // ack calls it again.
    if (im.ended || im.reading || im.sequence - im.acked >= kAckWindow) return;
    im.reading = true;
    // The captured shared_ptr keeps the Shell alive while the read is pending.
    im.pipe.async_read_some(asio::buffer(im.buffer), [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
        auto& im = *self->impl_;
        im.reading = false;
        if (im.ended) return;
        if (ec) return self->finish();   // EIO: the terminal's last holder is gone
        auto s = im.session.lock();
        // The session is gone: reading stops without finish or "shell_exit".
        if (!s) return;
        std::string data = base64Encode(std::span(im.buffer.data(), n));
        ++im.sequence;
        std::int64_t seq = im.sequence;
        // The second message goes out as 3 and the counter jumps with it, so an ack of 3 is still
        // accepted.
        if (s->device_->misbehaves("shell-skip-sequence") && seq == 2) seq = im.sequence = 3;
        if (s->device_->misbehaves("shell-oversize")) data = std::string(12004, 'A');
        s->reply({{"type", "shell_output"}, {"sessionId", im.id}, {"sequence", seq}, {"data", data}});
        self->readMore();
    });
}

void Shell::input(std::span<const std::uint8_t> bytes) {
    auto& im = *impl_;
    if (im.ended) return;
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Writes straight to the master descriptor until every byte is taken.
        ssize_t n = ::write(im.pipe.native_handle(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // The terminal's input queue is full: a pasted burst larger than it.
            ::usleep(2000);
            // Retries every 2 ms, holding the main loop until the terminal drains.
            continue;
        }
        // Any other error: the remaining bytes are dropped.
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void Shell::resize(int cols, int rows) {
    if (impl_->ended) return;
    // TIOCSWINSZ on the master also makes the kernel send SIGWINCH to the terminal's foreground
    // group.
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ::ioctl(impl_->pipe.native_handle(), TIOCSWINSZ, &ws);
}

void Shell::ack(std::int64_t sequence) {
    // Only forward acks within what was sent count; e.g. with 5 sent and 2 acked, 4 is taken but 3
    // or 7 is ignored.
    if (sequence > impl_->acked && sequence <= impl_->sequence) impl_->acked = sequence;
    readMore();
}

void Shell::close() {
    auto& im = *impl_;
    if (im.ended) return;
    // Set first so a pending read callback returns without calling finish.
    im.ended = true;
    boost::system::error_code ec;
    im.pipe.close(ec);
    // Hangup, then kill, for the whole group; no "shell_exit" is sent on this path.
    if (im.pid > 0) {
        ::kill(-im.pid, SIGHUP);
        ::kill(-im.pid, SIGKILL);
        ::waitpid(im.pid, nullptr, 0);
    }
}

void Shell::finish() {
    auto& im = *impl_;
    if (im.ended) return;
    im.ended = true;
    boost::system::error_code ec;
    im.pipe.close(ec);
    // The shell has closed its terminal; collect its status (it may take a moment to exit).
    auto tries = std::make_shared<int>(0);
    // The function holds a reference to itself so each timer wait can call it again; clearing it
    // at the end releases the capture.
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [self = shared_from_this(), tries, poll]() {
        auto& im = *self->impl_;
        int status = 0;
        pid_t r = ::waitpid(im.pid, &status, WNOHANG);
        // Up to 100 checks 20 ms apart, about two seconds, before giving up.
        if (r == 0 && ++*tries < 100) {
            im.reaper.expires_after(std::chrono::milliseconds(20));
            im.reaper.async_wait([poll](boost::system::error_code) {
                if (*poll) (*poll)();
            });
            return;
        }
        int code = -1;
        // Otherwise the wait timed out or failed: the group is killed and the code stays -1.
        if (r == im.pid) code = exitCodeOf(status);
        else {
            ::kill(-im.pid, SIGKILL);
            ::waitpid(im.pid, nullptr, 0);
        }
        im.pid = -1;
        if (auto s = im.session.lock()) {
            s->reply({{"type", "shell_exit"}, {"sessionId", im.id}, {"exitCode", code}});
            // Erased after the reply so the session drops its last hold on this shell.
            s->shells_.erase(im.id);
        }
        *poll = nullptr;
    };
    (*poll)();
}

// ---------------------------------------------------------------- execute_shell

namespace {

// One "execute_shell" run; callbacks hold it through shared_ptr until reap reports.
struct Command : std::enable_shared_from_this<Command> {
    Command(asio::io_context& io) : pipe(io), timer(io), reaper(io) {}
    asio::posix::stream_descriptor pipe;
    asio::steady_timer timer, reaper;
    pid_t pid = -1;
    CommandResult result;
    std::array<char, 8192> buffer{};
    std::function<void(CommandResult)> done;
    int polls = 0;

    void read() {
        pipe.async_read_some(asio::buffer(buffer), [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
            // The error includes end-of-file, once the command and every descendant holding the
            // pipe have closed it.
            if (ec) return self->reap();
            // E.g. with 24570 bytes kept and 100 read, room is 6: 6 are appended and truncated is
            // set.
            auto room = kCommandOutputLimit - std::min(kCommandOutputLimit, self->result.output.size());
            if (n > room) self->result.truncated = true;
            self->result.output.append(self->buffer.data(), std::min(n, room));
            self->read();
        });
    }

    void reap() {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        // Polls without a count; only the time limit's kill bounds this wait.
        if (r == 0) {
            // Output closed but the command still runs (it closed its output itself): wait for it
            // until the time limit ends it.
            reaper.expires_after(std::chrono::milliseconds(20));
            reaper.async_wait([self = shared_from_this()](boost::system::error_code) { self->reap(); });
            return;
        }
        // Cancelling makes the limit's handler see an error and do nothing.
        timer.cancel();
        result.exitCode = r == pid ? exitCodeOf(status) : -1;
        // A killed command would report 137; a timeout reports -1 instead.
        if (result.timedOut) result.exitCode = -1;
        boost::system::error_code ec;
        pipe.close(ec);
        // Moved out and cleared so the callback runs once and the timer handler sees it empty.
        auto d = std::move(done);
        done = nullptr;
        if (d) d(std::move(result));
    }
};

}  // namespace

void runCommand(asio::io_context& io, Device& device, const std::string& command, std::function<void(CommandResult)> done) {
    auto cmd = std::make_shared<Command>(io);
    cmd->done = std::move(done);
    ExecPlan plan = planFor(device, {"/bin/sh", "-c", command});
    int out[2], status[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(status, O_CLOEXEC) != 0) {
        cmd->result.error = std::string("无法执行命令: ") + std::strerror(errno);
        return cmd->done(std::move(cmd->result));
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        cmd->result.error = std::string("无法执行命令: ") + std::strerror(errno);
        ::close(out[0]), ::close(out[1]), ::close(status[0]), ::close(status[1]);
        return cmd->done(std::move(cmd->result));
    }
    // setsid gives the command its own process group, so the time limit's kill(-pid) reaches its
    // children too.
    if (pid == 0) {
        ::setsid();
        ::close(out[0]);
        ::close(status[0]);
        // Standard input reads end-of-file; output and errors share one pipe and arrive
        // interleaved.
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        childExec(plan, status[1]);
    }
    ::close(out[1]);
    ::close(status[1]);
    // The parent's write ends are closed first, so end-of-file arrives once the command side
    // closes.
    if (int err = childStatus(status[0])) {
        ::close(out[0]);
        ::waitpid(pid, nullptr, 0);
        cmd->result.error = std::string("无法启动受限环境: ") + std::strerror(err);
        return cmd->done(std::move(cmd->result));
    }
    cmd->result.started = true;
    cmd->pid = pid;
    cmd->pipe.assign(out[0]);
    // commandLimitMs defaults to 30000.
    cmd->timer.expires_after(std::chrono::milliseconds(device.options().commandLimitMs));
    cmd->timer.async_wait([cmd](boost::system::error_code ec) {
        // An error here means reap cancelled the timer; a cleared done means the result was
        // already reported.
        if (ec || cmd->pid <= 0 || !cmd->done) return;
        cmd->result.timedOut = true;
        ::kill(-cmd->pid, SIGKILL);
    });
    cmd->read();
}

}  // namespace orx::sim
