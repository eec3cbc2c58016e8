// The station's handler on a real socket: route table, guards, version,
// login, configuration and the embedded console.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <fstream>

#include "api/accounts.hpp"
#include "api/config.hpp"
#include "api/database.hpp"
#include "api/security.hpp"
#include "http/content.hpp"
#include "http/reply.hpp"
#include "http/routes.hpp"
#include "api/share_grants.hpp"
#include "signaling/hub.hpp"
#include "support/test_support.hpp"

namespace orx {
namespace {

using test::request;

// Each test gets a reset global configuration, a fresh database file in its own temporary
// directory and the whole route table served on a loopback port, with the signalling hub's handler
// passed into newHTTPHandler so the WebSocket route shares the same server.
class StationHttp : public ::testing::Test {
protected:
    void SetUp() override {
        // Keys go in before the database opens and before any test signs or validates a login
        // token.
        test::installTestKeys();
        // Resetting the global Config keeps values from an earlier test out; the two TURN fields
        // set here are echoed back by the configuration endpoint and checked verbatim there.
        api::config() = api::Config{};
        api::config().TurnUsername = "relay";
        api::config().TurnPassword = "relay-pass";
        // A failed ASSERT in SetUp stops the test before its body runs, so no test sends a request
        // without an open database.
        ASSERT_TRUE(api::OpenDB((dir.path / "orx.db").string()));
        hub = std::make_shared<signaling::SignalingServer>();
        auto h = http::newHTTPHandler(hub->handler());
        ASSERT_TRUE(h);
        // ServedHandler takes ownership of the handler and provides the port that every request()
        // below goes to.
        served = std::make_unique<test::ServedHandler>(std::move(*h));
    }
    void TearDown() override {
        api::clearShares();  // the grants' timers live on the server's io_context
        // The server is reset before the database is closed, so no handler is left running against
        // a closed database.
        served.reset();
        api::db().close();
    }
    unsigned short port() const { return served->port(); }
    // The admin account is created only while the database has no user, so a test may call token()
    // several times; the body spells its keys Username and PASSWORD, so this login passing relies
    // on key names matching regardless of case.
    std::string token() {
        if (!api::HasAnyUser()) EXPECT_TRUE(api::CreateInitialDesktopUser("admin", "password1"));
        auto r = request(port(), "POST", "/api/login", {}, R"({"Username":"admin","PASSWORD":"password1"})");
        EXPECT_EQ(r.status, 200);
        auto doc = boost::json::parse(r.body);
        return std::string(doc.at("token").as_string());
    }
    // Each call logs in again and so carries a freshly issued token.
    std::map<std::string, std::string> bearer() { return {{"Authorization", "Bearer " + token()}}; }

    test::TempDir dir;
    std::shared_ptr<signaling::SignalingServer> hub;
    std::unique_ptr<test::ServedHandler> served;
};

// The embedded index.html record is what unknown console paths fall back to and what the range
// tests slice; it is dereferenced directly, so the page must be among the embedded files.
const http::EmbeddedFile& consoleIndex() {
    auto o = http::consoleFiles().open("index.html");
    return *o.entry.file;
}

}  // namespace

// Success bodies end in a newline: the 20-character JSON object plus "\n" gives the 21 bytes
// checked.
TEST_F(StationHttp, VersionEndpoint) {
    auto get = request(port(), "GET", "/api/version");
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body, "{\"version\":\"1.0.17\"}\n");
    EXPECT_EQ(get.body.size(), 21u);
    EXPECT_EQ(get.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(get.header("cache-control"), "no-store");
    // HEAD keeps the GET headers but sends no body.
    auto head = request(port(), "HEAD", "/api/version");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("content-type"), "application/json; charset=utf-8");
    // Method names are matched by exact case: lowercase "get" is refused like POST and PUT, each
    // getting 405 with an Allow header naming GET and HEAD and a JSON message that, unlike the
    // success body, has no trailing newline.
    for (const char* m : {"POST", "PUT", "get"}) {
        auto r = request(port(), m, "/api/version");
        EXPECT_EQ(r.status, 405) << m;
        EXPECT_EQ(r.header("allow"), "GET, HEAD");
        EXPECT_EQ(r.header("cache-control"), "no-store");
        EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
        EXPECT_EQ(r.body, R"({"message":"method not allowed"})");
    }
}

// The account is created as " admin ", but the cases below show the name took effect without the
// spaces: the padded name fails, plain "admin" succeeds and "Admin" fails, so login names are
// compared exactly.
TEST_F(StationHttp, Login) {
    ASSERT_TRUE(api::CreateInitialDesktopUser(" admin ", "password1"));
    struct Case {
        std::string method, body;
        int status;
        std::string contentType, reply;
    } cases[] = {
        {"GET", "", 405, "text/plain; charset=utf-8", "Method not allowed\n"},
        {"POST", "not json", 400, "text/plain; charset=utf-8", "Invalid JSON body\n"},
        {"POST", R"({"username":1})", 400, "text/plain; charset=utf-8", "Invalid JSON body\n"},
        {"POST", "", 400, "text/plain; charset=utf-8", "Invalid JSON body\n"},
        {"POST", R"({"username":"admin","password":"wrong-pass"})", 401, "application/json",
         "{\"message\":\"用户名或密码错误\",\"success\":false}\n"},
        {"POST", R"({"username":" admin ","password":"password1"})", 401, "application/json",
         "{\"message\":\"用户名或密码错误\",\"success\":false}\n"},
        {"POST", R"({"username":"Admin","password":"password1"})", 401, "application/json",
         "{\"message\":\"用户名或密码错误\",\"success\":false}\n"},
        {"POST", "{}", 401, "application/json", "{\"message\":\"用户名或密码错误\",\"success\":false}\n"},
    };
    // Input that is not an object with string fields, including an empty body, fails with 400 in
    // plain text, while a well-formed body with missing or wrong credentials, even "{}", gets 401
    // with the fixed JSON failure message and success false.
    for (const auto& c : cases) {
        auto r = request(port(), c.method, "/api/login", {}, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.header("content-type"), c.contentType) << c.body;
        EXPECT_EQ(r.body, c.reply) << c.body;
    }
    // Trailing data after the object is not looked at.
    auto ok = request(port(), "POST", "/api/login", {}, R"({"username":"admin","password":"password1","x":1} trailing)");
    ASSERT_EQ(ok.status, 200);
    EXPECT_EQ(ok.header("content-type"), "application/json");
    auto doc = boost::json::parse(ok.body);
    EXPECT_EQ(doc.at("message"), "Login successful");
    EXPECT_EQ(doc.at("success"), true);
    // Checking the prefix pins the key order of the reply, not just its values: message, success,
    // then token.
    EXPECT_TRUE(ok.body.starts_with(R"({"message":"Login successful","success":true,"token":")"));
    // The token is validated in process, and its claim holds the name without the spaces it was
    // created with.
    auto claims = api::ValidateToken(std::string(doc.at("token").as_string()));
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->Username, "admin");
}

TEST_F(StationHttp, ConfigNeedsATokenOfTheRightKind) {
    auto auth = bearer();
    // The expected document is built from the machine's local address, used for ip, stunIP and
    // turnIP; keys appear in alphabetical order and the body ends with a newline.
    std::string ip = api::GetLocalIP();
    std::string doc = "{\"ip\":\"" + ip + "\",\"port\":8080,\"stunIP\":\"" + ip + "\",\"stunPort\":3478,\"turnIP\":\"" + ip +
                      "\",\"turnPassword\":\"relay-pass\",\"turnPort\":3478,\"turnTLSURL\":\"\",\"turnUsername\":\"relay\"}\n";
    // A single-device grant and a batch grant are made with the admin login; only their tokens are
    // used below.
    auto made = request(port(), "POST", "/api/share/generate", auth, R"({"clientId":"iosClient_a","shareHours":1})");
    ASSERT_EQ(made.status, 200);
    std::string good = std::string(boost::json::parse(made.body).at("token").as_string());
    auto batchMade = request(port(), "POST", "/api/share/batch/generate", auth,
                             R"({"devices":[{"clientId":"iosClient_a"}],"shareHours":1})");
    std::string batch = std::string(boost::json::parse(batchMade.body).at("token").as_string());
    struct Case {
        std::string target;
        bool withToken;
        int status;
    } cases[] = {
        {"/api/config", true, 200},
        {"/api/config", false, 401},
        {"/api/config?share_token=&batch_share_token=", true, 200},
        {"/api/config?share_token=unknown", true, 401},  // the share token decides
        {"/api/config?share_token=" + good, false, 200},
        {"/api/config?share_token=" + good + "&share_token=other", false, 200},  // first value
        {"/api/config?batch_share_token=" + batch, false, 200},
        {"/api/config?batch_share_token=" + good, false, 401},  // a single-device token under the batch key
        {"/api/config?share_token=" + good + "&batch_share_token=" + batch, true, 401},
    };
    // A bearer token alone opens the route, but once a share parameter has a non-empty value that
    // parameter decides: an unknown share token fails even with the bearer, a repeated share_token
    // uses its first value, a single-device token is refused under the batch key, and giving both
    // keys fails.
    for (const auto& c : cases) {
        auto r = request(port(), "GET", c.target, c.withToken ? auth : std::map<std::string, std::string>{});
        EXPECT_EQ(r.status, c.status) << c.target;
        // Successes return the configuration document as JSON; every refusal is the same
        // plain-text Unauthorized body with nosniff.
        if (c.status == 200) {
            EXPECT_EQ(r.body, doc);
            EXPECT_EQ(r.header("content-type"), "application/json");
        } else {
            EXPECT_EQ(r.body, "Unauthorized\n");
            EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
            EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
        }
    }
    EXPECT_EQ(request(port(), "DELETE", "/api/config", auth).status, 200);  // any method
}

TEST_F(StationHttp, Guards) {
    // Guarded stand-in handlers on the same server code, so the guards are
    // checked before the endpoints behind them exist.
    auto ok = [](http::Exchange& ex) -> asio::awaitable<http::Reply> {
        co_return http::reply(ex.req, http::status::ok, "through", "text/plain");
    };
    // RequireAdmin admits only a bearer login; RequireDeviceOrAdmin admits either that or the
    // device key header.
    test::ServedHandler admin(api::RequireAdmin(ok));
    test::ServedHandler deviceOrAdmin(api::RequireDeviceOrAdmin(ok));
    // One login token, reused by every case.
    std::string t = token();
    struct Case {
        bool deviceRoute;
        std::map<std::string, std::string> headers;
        int status;
    } cases[] = {
        {false, {}, 401},
        {false, {{"Authorization", "Bearer "}}, 401},
        {false, {{"Authorization", "bearer " + t}}, 401},
        {false, {{"Authorization", "Bearer " + t}}, 200},
        {false, {{"X-ORX-Device-Key", test::kDeviceKeyHex}}, 401},  // the device key opens only file routes
        {true, {{"X-ORX-Device-Key", test::kDeviceKeyHex}}, 200},
        {true, {{"x-orx-device-key", test::kDeviceKeyHex}}, 200},
        {true, {{"X-ORX-Device-Key", "wrong"}, {"Authorization", "Bearer " + t}}, 200},
        {true, {{"X-ORX-Device-Key", "wrong"}}, 401},
        {true, {{"X-ORX-Device-Key", test::kDeviceKeyHex}, {"Authorization", "Bearer broken"}}, 200},
    };
    // The scheme must be "Bearer" exactly, so "bearer" fails; the device-key header name matches
    // in any case; on the device route one good credential is enough, so a wrong key beside a
    // valid bearer passes and a valid key beside a broken bearer passes too.
    for (const auto& c : cases) {
        auto r = request(c.deviceRoute ? deviceOrAdmin.port() : admin.port(), "POST", "/anything", c.headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.status == 200 ? "through" : "Unauthorized\n");
    }
}

TEST_F(StationHttp, ConsoleFilesAndFallbacks) {
    const auto& index = consoleIndex();
    std::string indexBody(index.data, index.size);
    // Confirms the embedded index is the console page before it is used as the expected body of
    // every fallback.
    ASSERT_NE(indexBody.find("id=\"root\""), std::string::npos);
    struct Case {
        std::string target;
        int status;
        std::string location, body;
    } cases[] = {
        {"/", 200, "", indexBody},
        {"/dashboard", 200, "", indexBody},
        {"/share?share_token=abc", 200, "", indexBody},
        {"/share/batch", 200, "", indexBody},
        {"/api/unknown", 200, "", indexBody},
        {"/index.html/x", 200, "", indexBody},
        {"/index.html", 301, "./", ""},
        {"/index.html?a=1", 301, "./?a=1", ""},
        {"/assets", 301, "assets/", ""},
        {"/picker?x=1", 301, "picker/?x=1", ""},
        {"/assets/", 500, "", "open assets/: invalid argument\n"},
        {"/api/groups/", 500, "", "open api/groups/: invalid argument\n"},
        {"/dashboard/", 500, "", "open dashboard/: invalid argument\n"},
        {"//api//version", 301, "/api/version", ""},
        {"/a/../api/version?x=%20y", 301, "/api/version?x=%20y", ""},
        {"/assets/./x", 301, "/assets/x", ""},
    };
    for (const auto& c : cases) {
        auto r = request(port(), "GET", c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.header("location"), c.location) << c.target;
        // Redirect bodies are not compared.
        if (c.status != 301) EXPECT_EQ(r.body, c.body) << c.target;
    }
    auto page = request(port(), "GET", "/dashboard");
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    // Last-Modified comes from the embedded file's stored time through httpDate, the same
    // formatter the range test uses for its conditional dates.
    EXPECT_EQ(page.header("last-modified"), http::httpDate(index.mtime));
    // The embedded version.json is served as stored, without the trailing newline that
    // /api/version adds, and its type carries no charset.
    auto version = request(port(), "GET", "/version.json");
    EXPECT_EQ(version.body, "{\"version\":\"1.0.17\"}");
    EXPECT_EQ(version.header("content-type"), "application/json");
    EXPECT_EQ(request(port(), "GET", "/favicon.ico").header("content-type"), "image/vnd.microsoft.icon");
    // Every embedded file is served byte for byte.
    for (const auto& f : http::consoleFiles().files()) {
        // index.html is skipped because asking for it by name redirects to "./".
        if (std::string_view(f.name) == "index.html") continue;
        auto r = request(port(), "GET", "/" + std::string(f.name));
        EXPECT_EQ(r.status, 200) << f.name;
        EXPECT_EQ(r.body, std::string(f.data, f.size)) << f.name;
    }
}

TEST_F(StationHttp, RangesAndConditionalRequests) {
    const auto& index = consoleIndex();
    const std::string body(index.data, index.size);
    const std::string size = std::to_string(index.size);
    const std::string lastModified = http::httpDate(index.mtime);

    // Ranges are inclusive: 0-9 gives 10 bytes, and Content-Range names the full size after the
    // slash.
    auto first = request(port(), "GET", "/", {{"Range", "bytes=0-9"}});
    EXPECT_EQ(first.status, 206);
    EXPECT_EQ(first.body, body.substr(0, 10));
    EXPECT_EQ(first.header("content-range"), "bytes 0-9/" + size);

    // A suffix range "-5" means the last five bytes.
    auto suffix = request(port(), "GET", "/", {{"Range", "bytes=-5"}});
    EXPECT_EQ(suffix.status, 206);
    EXPECT_EQ(suffix.body, body.substr(body.size() - 5));

    // Two ranges turn the reply into multipart/byteranges; the boundary is read back from
    // Content-Type, each part carries its own Content-Range and the page's own type, and the body
    // closes with the boundary plus "--".
    auto multi = request(port(), "GET", "/", {{"Range", "bytes=0-1, 4-5"}});
    EXPECT_EQ(multi.status, 206);
    auto type = multi.header("content-type");
    ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary="));
    std::string boundary = type.substr(type.find('=') + 1);
    EXPECT_EQ(multi.body, "--" + boundary + "\r\nContent-Range: bytes 0-1/" + size +
                              "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + body.substr(0, 2) + "\r\n--" +
                              boundary + "\r\nContent-Range: bytes 4-5/" + size +
                              "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + body.substr(4, 2) + "\r\n--" +
                              boundary + "--\r\n");

    auto beyond = request(port(), "GET", "/", {{"Range", "bytes=" + size + "-"}});
    EXPECT_EQ(beyond.status, 416);
    EXPECT_EQ(beyond.header("content-range"), "bytes */" + size);
    EXPECT_EQ(request(port(), "GET", "/", {{"Range", "bytes=5-1"}}).status, 416);
    EXPECT_EQ(request(port(), "GET", "/", {{"Range", "items=0-1"}}).status, 416);

    // A date equal to the file's time gives 304 with no body; one second earlier the file counts
    // as modified and is sent with 200.
    auto notModified = request(port(), "GET", "/", {{"If-Modified-Since", lastModified}});
    EXPECT_EQ(notModified.status, 304);
    EXPECT_EQ(notModified.body, "");
    EXPECT_EQ(request(port(), "GET", "/", {{"If-Modified-Since", http::httpDate(index.mtime - 1)}}).status, 200);
    // "*" matches any existing resource, so If-None-Match answers 304.
    EXPECT_EQ(request(port(), "GET", "/", {{"If-None-Match", "*"}}).status, 304);
    // A file modified after the If-Unmodified-Since date, or an If-Match tag that does not match,
    // fails the precondition with 412.
    EXPECT_EQ(request(port(), "GET", "/", {{"If-Unmodified-Since", http::httpDate(index.mtime - 1)}}).status, 412);
    EXPECT_EQ(request(port(), "GET", "/", {{"If-Match", "\"x\""}}).status, 412);
    // If-Range with the current date keeps the range, with another date sends everything.
    EXPECT_EQ(request(port(), "GET", "/", {{"Range", "bytes=0-1"}, {"If-Range", lastModified}}).status, 206);
    // Five seconds after the file's time is not an exact match, so the range is dropped and the
    // whole page comes back with 200.
    auto stale = request(port(), "GET", "/", {{"Range", "bytes=0-1"}, {"If-Range", http::httpDate(index.mtime + 5)}});
    EXPECT_EQ(stale.status, 200);
    EXPECT_EQ(stale.body, body);
    auto head = request(port(), "HEAD", "/");
    EXPECT_EQ(head.status, 200);
    // HEAD reports the full length while sending no body.
    EXPECT_EQ(head.header("content-length"), size);
    EXPECT_EQ(head.body, "");
}

// checkOrigin is called directly on built requests, with no socket involved.
TEST_F(StationHttp, WebSocketOriginRule) {
    auto req = [](std::string host, std::optional<std::string> origin) {
        http::Request r;
        r.set(http::field::host, host);
        if (origin) r.set(http::field::origin, *origin);
        return r;
    };
    struct Case {
        std::string host;
        std::optional<std::string> origin;
        bool allowed;
    } cases[] = {
        {"127.0.0.1:8080", std::nullopt, true},
        {"127.0.0.1:8080", "", true},
        {"127.0.0.1:8080", "http://127.0.0.1:8080", true},
        {"127.0.0.1:8080", "http://localhost:8080", false},
        {"127.0.0.1:8080", "null", false},
        {"127.0.0.1:8080", "http://127.0.0.1", false},
        {"Station:8080", "http://station:8080", false},  // letter case matters
        {"[::1]:8080", "http://[::1]:8080", true},
        {"127.0.0.1:8080", "http://%zz", false},
    };
    // A missing or empty Origin is accepted; otherwise the origin's host and port must equal the
    // Host header text exactly, so another name for the same address, a dropped port, a
    // letter-case difference, "null" or an unparseable origin are refused, while the bracketed
    // IPv6 form matches.
    for (const auto& c : cases)
        EXPECT_EQ(http::checkOrigin(req(c.host, c.origin)), c.allowed) << c.host << " " << c.origin.value_or("-");
}

TEST_F(StationHttp, MalformedRequestsAndSilentPeers) {
    // An invalid percent escape in the request target is answered with 400, as is a line that is
    // not HTTP at all.
    std::string bad = test::rawExchange(port(), "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(bad.starts_with("HTTP/1.1 400 Bad Request")) << bad;
    std::string garbage = test::rawExchange(port(), "NOT HTTP AT ALL\r\n\r\n");
    EXPECT_TRUE(garbage.starts_with("HTTP/1.1 400")) << garbage;
    // Two requests on one connection (keep-alive).
    std::string two = test::rawExchange(
        port(), "GET /api/version HTTP/1.1\r\nHost: x\r\n\r\nGET /api/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // The second request sets Connection: close, so the server ends the stream after it and
    // rawExchange returns both replies.
    size_t count = 0;
    // Each found status line moves the search one past it, so two replies count as 2.
    for (size_t at = 0; (at = two.find("HTTP/1.1 200 OK", at)) != std::string::npos; ++at) ++count;
    EXPECT_EQ(count, 2u);
}

// A bare HttpServer with a one-route handler, so the header timeout is tested without the route
// table.
TEST(HttpServer, ReadHeaderTimeoutClosesSilentConnections) {
    auto ok = [](http::Exchange& ex) -> asio::awaitable<http::Reply> {
        co_return http::reply(ex.req, http::status::ok, "x", "text/plain");
    };
    boost::asio::io_context ioc;
    // Port 0 lets the system choose; the chosen port is read back before the acceptor is handed to
    // serve.
    boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    auto port = a.local_endpoint().port();
    http::HttpServer::Options o;
    o.readHeaderTimeout = std::chrono::milliseconds(300);
    auto server = std::make_shared<http::HttpServer>(ioc, ok, o);
    server->serve(std::move(a), nullptr);
    // The server runs on its own thread while this thread plays the client.
    std::thread t([&] { ioc.run(); });
    auto start = std::chrono::steady_clock::now();
    // The client itself would wait up to 5000, so an empty reply well before that shows the server
    // closed the connection without answering.
    std::string got = test::rawExchange(port, "GET / HTTP/1.1\r\nHost:", 5000);  // never finishes its header
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got, "");
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
    // The lower bound sits 50 ms under the 300 ms timeout to allow timer slack; the upper bound is
    // far below the client's own wait.
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    // close, stop, then join: the thread only returns once run() does.
    server->close();
    ioc.stop();
    t.join();
}

// Ranges of a file larger than any buffer the server holds, answered both
// ways a file can go out: as pieces the server sends with sendfile, and as a
// body that reads the file itself. Both must give the same bytes, headers
// and multipart framing, and leave the connection usable.
TEST(ContentServing, LargeFileRangesAreStreamedAlike) {
    test::TempDir dir;
    // 3 << 20 plus 12345 gives 3158073 bytes, an odd size, so no read buffer divides it and the
    // last chunk is partial.
    const std::uint64_t size = (3u << 20) + 12345;  // well above the 256 KiB read buffer
    std::string data(size, '\0');
    std::uint32_t x = 12345;
    // A linear congruential sequence with a fixed seed fills the file with the top byte of each
    // state, so any offset error shows as a mismatch and every run sees the same bytes.
    for (auto& ch : data) ch = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    const auto path = dir.path / "big.bin";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    // Each request opens the file, describes it in a Content and closes the descriptor once
    // serveContent returns; "/sendfile" hands over the exchange's sendFile hook, while any other
    // path passes null so the reply body reads the file instead.
    auto serve = [path](http::Exchange& ex) -> asio::awaitable<http::Reply> {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        http::Content c;
        c.name = "big.bin";
        c.size = static_cast<std::uint64_t>(std::filesystem::file_size(path));
        // A file that shrank after its size was taken.
        if (ex.query("short") == "1") c.size += 1000;
        // The fixed modification time keeps Last-Modified the same on every run.
        c.modUnix = 1700000000;
        c.fd = fd;
        auto reply = http::serveContent(ex.req, c, ex.path == "/sendfile" ? &ex.sendFile : nullptr);
        ::close(fd);
        co_return reply;
    };
    test::ServedHandler served(serve);
    const std::string total = "/" + std::to_string(size);
    const std::string type = "application/octet-stream";

    struct Case {
        std::string range;
        int status;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> parts;  // start, length
    };
    // Worked cases: "300000-" runs to the end; "-2000000" is the last two million bytes; in the
    // three-range case 1-1 is one byte, 500000-2900000 is 2400001 bytes inclusive, and -3 is the
    // last three.
    const std::vector<Case> cases = {
        {"", 200, {{0, size}}},
        {"bytes=0-99", 206, {{0, 100}}},
        {"bytes=300000-", 206, {{300000, size - 300000}}},
        {"bytes=-2000000", 206, {{size - 2000000, 2000000}}},
        {"bytes=1-1,500000-2900000,-3", 206, {{1, 1}, {500000, 2400001}, {size - 3, 3}}},
    };
    // Every case runs once per mode, so both send paths must produce identical replies.
    for (std::string mode : {"/sendfile", "/read"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(mode + " " + c.range);
            std::map<std::string, std::string> headers;
            if (!c.range.empty()) headers["Range"] = c.range;
            auto r = request(served.port(), "GET", mode, headers);
            EXPECT_EQ(r.status, c.status);
            // Content-Length must equal what actually arrived, multipart framing included.
            EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
            if (c.parts.size() == 1) {
                EXPECT_EQ(r.header("content-type"), type);
                EXPECT_TRUE(r.body == data.substr(c.parts[0].first, c.parts[0].second)) << "body differs";
                // The end in Content-Range is inclusive: start 0 with length 100 gives "bytes
                // 0-99" followed by the total.
                if (c.status == 206)
                    EXPECT_EQ(r.header("content-range"), "bytes " + std::to_string(c.parts[0].first) + "-" +
                                                             std::to_string(c.parts[0].first + c.parts[0].second - 1) + total);
                continue;
            }
            auto ct = r.header("content-type");
            ASSERT_TRUE(ct.starts_with("multipart/byteranges; boundary=")) << ct;
            std::string boundary = ct.substr(ct.find('=') + 1), expected;
            for (const auto& [start, length] : c.parts) {
                // The first delimiter has no leading CRLF; every later one is preceded by the CRLF
                // that ends the previous part's data.
                expected += (expected.empty() ? "--" : "\r\n--") + boundary + "\r\nContent-Range: bytes " +
                            std::to_string(start) + "-" + std::to_string(start + length - 1) + total +
                            "\r\nContent-Type: " + type + "\r\n\r\n" + data.substr(start, length);
            }
            // The closing delimiter ends with "--" and a final CRLF.
            expected += "\r\n--" + boundary + "--\r\n";
            EXPECT_TRUE(r.body == expected) << "multipart body differs";
        }
        // Starting at the file size selects nothing and is answered 416 with the size in
        // Content-Range.
        auto none = request(served.port(), "GET", mode, {{"Range", "bytes=" + std::to_string(size) + "-"}});
        EXPECT_EQ(none.status, 416);
        EXPECT_EQ(none.header("content-range"), "bytes */" + std::to_string(size));
        // HEAD with a range still reports the range's 10 bytes as its length.
        auto head = request(served.port(), "HEAD", mode, {{"Range", "bytes=0-9"}});
        EXPECT_EQ(head.status, 206);
        EXPECT_EQ(head.header("content-length"), "10");
        EXPECT_EQ(head.body, "");
        // Two ranged answers on one connection: the second follows the first's
        // last byte exactly.
        std::string two = test::rawExchange(served.port(), "GET " + mode + " HTTP/1.1\r\nHost: x\r\nRange: bytes=10-19\r\n\r\n"
                                                       "GET " + mode + " HTTP/1.1\r\nHost: x\r\nRange: bytes=-4\r\nConnection: close\r\n\r\n");
        // Searching from offset 1 skips the first status line; the 10 bytes just before the second
        // one must be bytes 10 to 19, so the first reply sent neither more nor less than promised.
        auto second = two.find("HTTP/1.1 206", 1);
        ASSERT_NE(second, std::string::npos) << two.substr(0, 300);
        EXPECT_EQ(two.substr(second - 10, 10), data.substr(10, 10));
        // The suffix "-4" makes the connection's last bytes the file's last four.
        EXPECT_EQ(two.substr(two.size() - 4), data.substr(size - 4));
        // Fewer bytes than promised: the connection closes after what there
        // is, and a second request on it is never read.
        auto start = std::chrono::steady_clock::now();
        std::string cut = test::rawExchange(served.port(), "GET " + mode + "?short=1 HTTP/1.1\r\nHost: x\r\n\r\n"
                                                       "GET " + mode + " HTTP/1.1\r\nHost: x\r\n\r\n", 5000);
        // Well under the client's 5000 limit, so the server, not the client, ended the exchange.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
        auto headerEnd = cut.find("\r\n\r\n");
        ASSERT_NE(headerEnd, std::string::npos);
        // The header still promises the inflated size, 1000 bytes more than the file holds.
        EXPECT_NE(cut.find("Content-Length: " + std::to_string(size + 1000)), std::string::npos);
        // Exactly the file's bytes follow the header and nothing after them, so no reply to the
        // second request was sent.
        EXPECT_EQ(cut.size() - headerEnd - 4, size);
    }
}

}  // namespace orx
