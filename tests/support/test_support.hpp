// Shared test fixtures: a temporary folder, the station's handler served on
// a real socket (port 0), and a small blocking HTTP client.
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/beast/http.hpp>

#include <sys/types.h>

#include <chrono>

#include <filesystem>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/request.hpp"
#include "http/server.hpp"

namespace orx::test {

namespace fs = std::filesystem;

// A fresh folder removed at the end of the test.
struct TempDir {
    TempDir();
    ~TempDir();
    fs::path path;
};

// Fixed keys for tests (never used by an installation).
inline constexpr const char* kAuthKeyHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
inline constexpr const char* kDeviceKeyHex = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

// Installs the test keys and opens a database in `dir`.
void installTestKeys();

// For a station started in this process: the test keys in the environment
// (where start-up reads them) and a fresh configuration.
void useTestKeyEnvironment();

// True when `port` on 127.0.0.1 answers "/api/version" with 200 within a
// second (a station waiting for its relay credentials accepts connections
// but never answers).
bool serving(unsigned short port);
// Waits, polling, until serving(port) or the limit has passed.
bool waitServing(unsigned short port, std::chrono::milliseconds limit);

// Serves a handler on 127.0.0.1 at a free port in a thread of its own.
class ServedHandler {
public:
    explicit ServedHandler(http::Handler handler);
    ~ServedHandler();
    unsigned short port() const { return port_; }

private:
    boost::asio::io_context ioc_;
    std::shared_ptr<http::HttpServer> server_;
    std::thread thread_;
    unsigned short port_ = 0;
};

struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

// One request on a new connection. `headers` are sent as given.
Response request(unsigned short port, const std::string& method, const std::string& target,
                 const std::map<std::string, std::string>& headers = {}, const std::string& body = {});

// Runs `body` in a child process inside a new network namespace prepared by
// the shell commands `setup`, and returns what it produced; nullopt when the
// namespace could not be made or the child failed.
std::optional<std::string> inNewNetworkNamespace(const std::string& setup, const std::function<std::string()>& body);

// The whole content of a file ("" when it cannot be read).
std::string slurp(const fs::path& p);

// A file's permission bits; 0xFFFF when it cannot be examined.
unsigned modeOf(const fs::path& p);

// True when something can still bind 0.0.0.0:port (TCP), i.e. nobody holds it.
bool tcpPortFree(unsigned short port);

// The station program run as a child process: standard input is /dev/null,
// standard output and error go to a file below `home`. Its environment holds
// PATH, HOME and XDG_CONFIG_HOME (below `home`), a key file that does not
// exist, and `env`. A child still running at destruction is killed.
class StationProcess {
public:
    StationProcess(const std::string& binary, const fs::path& home, std::vector<std::string> args,
                   const std::map<std::string, std::string>& env, const fs::path& cwd = {});
    ~StationProcess();
    StationProcess(const StationProcess&) = delete;
    StationProcess& operator=(const StationProcess&) = delete;
    // Waits (bounded) for the exit status; -1 on time-out.
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
    void signal(int sig);
    std::string stderrText() const;

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    fs::path errPath_;
};

// Sends raw bytes and returns everything the server answered until it closed
// the connection or `waitMs` passed.
std::string rawExchange(unsigned short port, const std::string& bytes, int waitMs = 2000);

}  // namespace orx::test
