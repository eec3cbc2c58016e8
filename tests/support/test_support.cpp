/*
 * Provides the test helpers behind the header: a throwaway folder, test keys, HTTP probes and a
 * blocking Beast client, a raw byte exchange, a server thread for an in-process handler, and
 * forked children (one in a fresh network namespace, one running the station program). Most
 * helpers open their own io_context and socket per call and keep no state between calls.
 * ServedHandler and StationProcess own a running thread or child process until they are destroyed.
 * waitServing repeats serving, and StationProcess::stderrText reads its captured output through
 * slurp.
 */
#include "support/test_support.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <random>

#include "api/config.hpp"
#include "api/security.hpp"

namespace orx::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

TempDir::TempDir() {
    std::random_device rd;
    // The random number and the pid are joined with no separator, so random 123 and pid 456 give
    // "orx-test-123456"; the pair keeps parallel test processes from sharing a folder.
    path = fs::temp_directory_path() / ("orx-test-" + std::to_string(rd()) + std::to_string(::getpid()));
    // The throwing overload is used, so a constructed TempDir always has an existing folder.
    fs::create_directories(path);
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing when the folder is already gone
    // or cannot be removed.
    std::error_code ec;
    fs::remove_all(path, ec);
}

void installTestKeys() {
    auto s = api::installKeys({kAuthKeyHex, kDeviceKeyHex});
    // Aborting stops the whole test binary at once instead of letting later tests run without
    // keys.
    if (!s) std::abort();
}

void useTestKeyEnvironment() {
    ::setenv("ORX_AUTH_KEY", kAuthKeyHex, 1);
    ::setenv("ORX_DEVICE_KEY", kDeviceKeyHex, 1);
    // The environment is set first and the global configuration is then reset to defaults, so
    // nothing from an earlier test carries into the next start-up.
    api::config() = api::Config{};
}

bool serving(unsigned short port) {
    // SOCK_CLOEXEC keeps this probe socket out of any child that another thread forks and execs
    // meanwhile, such as a StationProcess.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The one-second receive time-out bounds the recv below, so a server that accepts but never
    // answers yields false after about a second.
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const char request[] = "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        // sizeof minus one leaves out the literal's terminating NUL; MSG_NOSIGNAL turns a peer
        // that already closed into an error instead of SIGPIPE.
        if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) > 0) {
            char buf[64];
            // Only the status line matters, so the first 64 bytes are enough.
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) reply.assign(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    // rfind at position 0 is a prefix test; any failure above leaves reply empty and so gives
    // false, as does a non-200 status or a read shorter than the prefix.
    return reply.rfind("HTTP/1.1 200", 0) == 0;
}

bool waitServing(unsigned short port, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    // Each probe can take up to a second itself, so the total wait may exceed the limit by about
    // that much.
    while (std::chrono::steady_clock::now() < end) {
        if (serving(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

ServedHandler::ServedHandler(http::Handler handler) {
    // Binding port 0 lets the kernel choose a free port, which is read back before the acceptor is
    // handed to the server.
    tcp::acceptor a(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = a.local_endpoint().port();
    server_ = std::make_shared<http::HttpServer>(ioc_, std::move(handler));
    server_->serve(std::move(a), nullptr);
    // The thread captures this, so the object must stay in place until the destructor joins it.
    thread_ = std::thread([this] { ioc_.run(); });
}

ServedHandler::~ServedHandler() {
    // The order matters: the server is closed first, then stop makes run return even with work
    // outstanding, and only then can join complete; joining first would block forever.
    server_->close();
    ioc_.stop();
    thread_.join();
}

// Every call uses a new io_context and connection. The throwing Beast overloads are used, so a
// refused connection or a broken exchange raises boost::system::system_error.
Response request(unsigned short port, const std::string& method, const std::string& target,
                 const std::map<std::string, std::string>& headers, const std::string& body) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    bhttp::request<bhttp::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
    // The caller's headers are set after Host, and set replaces a field, so a caller can override
    // Host.
    for (auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    // prepare_payload adds Content-Length; a GET with an empty body is sent without one, while
    // POST or PUT with an empty body send Content-Length: 0.
    if (!body.empty() || method == "POST" || method == "PUT") req.prepare_payload();
    bhttp::write(stream, req);
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> parser;
    // 256u << 20 is 268435456 bytes (256 MiB), well above Beast's default body limit, so large
    // responses still parse.
    parser.body_limit(256u << 20);
    // A HEAD answer announces a length but carries no body; skip tells the parser not to wait for
    // one.
    if (method == "HEAD") parser.skip(true);
    bhttp::read(stream, buf, parser);
    auto& res = parser.get();
    Response out;
    out.status = res.result_int();
    for (auto& f : res) {
        std::string name(f.name_string());
        // Names are lower-cased so Response::header finds them whatever case the server used; when
        // a field repeats, the last value wins.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.headers[name] = std::string(f.value());
    }
    out.body = res.body();
    beast::error_code ec;
    // Errors are ignored because the server may already have closed its side.
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    return out;
}

std::optional<std::string> inNewNetworkNamespace(const std::string& setup, const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // unshare needs CAP_SYS_ADMIN. Exit codes 3, 4 and 5 mark the step that failed, but the
        // parent only tests for non-zero.
        if (unshare(CLONE_NEWNET) != 0) _exit(3);
        // system runs from the unshared process, so the setup commands see and change only the new
        // namespace.
        if (!setup.empty() && std::system(setup.c_str()) != 0) _exit(4);
        std::string out = body();
        if (write(fds[1], out.data(), out.size()) < 0) _exit(5);
        // _exit skips atexit handlers and static destructors copied from the test process, so the
        // child does not run the parent's cleanup.
        _exit(0);
    }
    // The parent must close its write end, or the read loop would never see end-of-file.
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    // Reading to end-of-file before waitpid matters: a child whose output exceeds the pipe's
    // capacity would block on write and never exit if the parent waited first.
    waitpid(pid, &status, 0);
    // A death by signal and any non-zero exit code both give nullopt.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

std::string rawExchange(unsigned short port, const std::string& bytes, int waitMs) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // asio::write loops until every byte is sent.
    asio::write(stream.socket(), asio::buffer(bytes));
    std::string out;
    char buf[4096];
    stream.expires_after(std::chrono::milliseconds(waitMs));
    for (;;) {
        beast::error_code ec;
        size_t n = stream.read_some(asio::buffer(buf), ec);
        // Bytes are appended before the error is checked, so nothing already received is dropped;
        // end-of-file from the server is the usual exit.
        out.append(buf, n);
        if (ec) break;
    }
    return out;
}

std::string slurp(const fs::path& p) {
    // A file that cannot be opened leaves the stream failed, nothing is inserted, and the result
    // is "".
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

unsigned modeOf(const fs::path& p) {
    struct stat st{};
    // 07777 keeps the permission bits plus setuid, setgid and sticky, so mode 0100600 gives 0600.
    // The masked value can never reach 0xFFFF, which therefore marks a failed stat.
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFu;
}

bool tcpPortFree(unsigned short port) {
    asio::io_context ioc;
    asio::ip::tcp::acceptor a(ioc);
    boost::system::error_code ec;
    // Every call writes into the same ec, and a failed open makes bind fail too, so only bind's
    // outcome decides.
    a.open(asio::ip::tcp::v4(), ec);
    // reuse_address lets bind succeed over connections left in TIME_WAIT, so only a live holder
    // makes the port count as taken.
    a.set_option(asio::socket_base::reuse_address(true), ec);
    a.bind({asio::ip::tcp::v4(), port}, ec);
    return !ec;
}

StationProcess::StationProcess(const std::string& binary, const fs::path& home, std::vector<std::string> args,
                               const std::map<std::string, std::string>& env, const fs::path& cwd) {
    // The counter gives each process started in this test binary its own file: the first writes
    // stderr-0.txt, the next stderr-1.txt.
    static int counter = 0;
    errPath_ = home / ("stderr-" + std::to_string(counter++) + ".txt");
    // The child gets exactly this environment plus env, with nothing inherited. ORX_KEY_FILE names
    // a path that is never created.
    std::vector<std::string> envStrings = {"PATH=/usr/bin:/bin", "HOME=" + (home / "home").string(),
                                           "XDG_CONFIG_HOME=" + (home / "cfg").string(),
                                           "ORX_KEY_FILE=" + (home / "no-key-file").string()};
    for (auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    // execve does no PATH search, so argv[0] must be the binary's own path.
    args.insert(args.begin(), binary);
    pid_ = fork();
    if (pid_ == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        // Standard output and standard error share one file, so stderrText shows both,
        // interleaved.
        dup2(err, 1);
        dup2(err, 2);
        // Exit code 120 means chdir failed and 121 means execve returned; wait reports these like
        // any other exit code.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(120);
        std::vector<char*> argv, envp;
        // args is a by-value copy, so data() yields the non-const char* that argv needs.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : envStrings) envp.push_back(e.data());
        envp.push_back(nullptr);
        execve(argv[0], argv.data(), envp.data());
        _exit(121);
    }
}

StationProcess::~StationProcess() {
    // exited_ is set once wait has reaped the child; otherwise the child is killed and reaped here
    // so no zombie is left.
    if (pid_ > 0 && !exited_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

int StationProcess::wait(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            // A signal death maps to 128 plus the signal number as a shell does, so SIGKILL gives
            // 137. On time-out -1 is returned and the child keeps running.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// The signal is only sent; a later wait reaps the child and reports how it ended.
void StationProcess::signal(int sig) { kill(pid_, sig); }

// The file is read at call time, so this holds whatever the child has written so far.
std::string StationProcess::stderrText() const { return slurp(errPath_); }

}  // namespace orx::test
