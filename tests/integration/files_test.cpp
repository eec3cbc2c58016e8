// The file exchange area and the server file manager through the real
// handlers on a real socket, with real files in a temporary working folder.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/url.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

#include "api/database.hpp"
#include "api/file_exchange.hpp"
#include "api/security.hpp"
#include "api/server_files.hpp"
#include "http/multipart.hpp"
#include "http/router.hpp"
#include "http/routes.hpp"
#include "signaling/hub.hpp"
#include "support/test_support.hpp"

namespace orx {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using Headers = std::map<std::string, std::string>;

// Boundary used by formBody and by every multipart Content-Type header below. The delimiter on the
// wire is "\r\n--" plus these 12 characters, 16 bytes in all, and the parser test splits its input
// around that size.
constexpr const char* kBoundary = "xXb0undaryXx";

// One form part. formBody writes a filename attribute and an octet-stream Content-Type only when
// filename is non-empty, which is how a test marks a part as a file rather than a plain field.
struct Part {
    std::string name;
    std::string filename;  // non-empty: a file part
    std::string data;
};

// Builds a multipart/form-data body by hand. For example, {"note","","hi"} gives
// "--xXb0undaryXx\r\nContent-Disposition: form-data;
// name=\"note\"\r\n\r\nhi\r\n--xXb0undaryXx--\r\n". Data is copied unescaped, so tests that want
// delimiter-like bytes in a part must cut them short of the full delimiter.
std::string formBody(const std::vector<Part>& parts) {
    std::string out;
    for (const auto& p : parts) {
        out += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (!p.filename.empty()) out += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
        // The CRLF after the data belongs to the next delimiter, so the part's content ends right
        // before it and an empty part still gets this line.
        out += "\r\n\r\n" + p.data + "\r\n";
    }
    return out + "--" + kBoundary + "--\r\n";
}

// Reads the whole file as bytes. A file that cannot be opened reads as an empty string.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& p, const std::string& data) {
    // Parent folders are created first, so a test can plant a nested file such as "zz/x" in one
    // call. An existing file is overwritten.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

// Names below `dir` (recursively) that begin with ".upload-".
std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> out;
    // recursive_directory_iterator throws on a missing folder, and some tests check the area
    // before any upload has created it.
    if (!fs::exists(dir)) return out;
    for (auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().filename().string().starts_with(".upload-")) out.push_back(e.path().string());
    return out;
}

// Deterministic test bytes: byte i is (i*131+7) % 251, so i=0 gives 7, i=1 gives 138 and i=2 gives
// 269-251=18. The sequence repeats every 251 bytes and covers each value from 0 to 250, so it
// includes NUL, '\r', '\n' and '-', which the multipart parser must treat as plain data.
std::string patterned(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
    return s;
}

// A raw client: sends the pieces in order (running `between` after the
// first), then reads until the server closes or `waitMs` passed, and closes.
std::string rawSend(unsigned short port, const std::vector<std::string>& pieces, int waitMs,
                    const std::function<void()>& between = {}) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect returns a marker string that no expected reply contains, so the caller's
    // find or equality checks fail visibly.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "connect failed";
    }
    // Each piece is sent fully, looping over partial sends. MSG_NOSIGNAL keeps a server that
    // closes early from killing the test process with SIGPIPE, and a failed send abandons the rest
    // of that piece.
    for (size_t i = 0; i < pieces.size(); ++i) {
        std::string_view rest = pieces[i];
        while (!rest.empty()) {
            ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            rest.remove_prefix(static_cast<size_t>(n));
        }
        // The hook runs only after the first piece, so a test can change the filesystem while the
        // server holds a half-read request.
        if (i == 0 && between) between();
    }
    std::string out;
    // Reading stops at the deadline, at end of stream or on error. A test that wants every reply
    // promptly ends its last request with "Connection: close" so the server's close ends the loop
    // before waitMs.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        // The remaining time can round down to zero or below, so at least 1 ms is given to poll. A
        // timeout or poll error ends the read.
        if (::poll(&p, 1, std::max(left, 1)) <= 0) break;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

// The station's handler served with the working directory in a temporary
// folder (restored afterwards).
class FilesFixture : public ::testing::Test {
protected:
    // The working directory is moved into the temporary work folder before the handler is built,
    // since the file area and server-file paths resolve relative to it. The outside folder is a
    // sibling of work holding secret.txt, so "../outside" from work names it and tests can prove
    // it stays untouched.
    void SetUp() override {
        oldCwd = fs::current_path();
        work = dir.path / "work";
        outside = dir.path / "outside";
        fs::create_directories(work);
        fs::create_directories(outside);
        writeFile(outside / "secret.txt", "top secret");
        fs::current_path(work);
        test::installTestKeys();
        ASSERT_TRUE(api::OpenDB((dir.path / "orx.db").string()));
        hub = std::make_shared<signaling::SignalingServer>();
        auto h = http::newHTTPHandler(hub->handler());
        ASSERT_TRUE(h);
        served = std::make_unique<test::ServedHandler>(std::move(*h));
        // Administrator credentials: a bearer token generated for "operator", dereferenced on the
        // assumption that generation succeeds. The device header carries the test device key.
        admin = {{"Authorization", "Bearer " + *api::GenerateToken("operator")}};
        device = {{"X-ORX-Device-Key", test::kDeviceKeyHex}};
    }
    void TearDown() override {
        // The server is stopped before the database closes and the working directory is restored.
        // The restore comes before the dir member's destructor removes the temporary folder.
        served.reset();
        api::db().close();
        fs::current_path(oldCwd);
    }
    // Uploads with device credentials and the shared boundary. A non-zero port sends to another
    // server, as LimitsWhileStreaming does. Zero means the fixture's server.
    test::Response upload(const std::string& query, const std::vector<Part>& parts, unsigned short port = 0) {
        Headers h = device;
        h["Content-Type"] = std::string("multipart/form-data; boundary=") + kBoundary;
        return test::request(port ? port : served->port(), "POST", "/api/file/upload" + query, h, formBody(parts));
    }
    test::Response get(const std::string& target, Headers extra = {}) {
        Headers h = device;
        // std::map::insert keeps existing keys, so extra headers can add Range or
        // If-Modified-Since but cannot replace the device key.
        h.insert(extra.begin(), extra.end());
        return test::request(served->port(), "GET", target, h);
    }

    // dir owns the temporary root. work, the working directory during the test, and outside are
    // both directly below it.
    test::TempDir dir;
    fs::path oldCwd, work, outside;
    std::shared_ptr<signaling::SignalingServer> hub;
    std::unique_ptr<test::ServedHandler> served;
    Headers admin, device;
};

class FileExchange : public FilesFixture {};

// Builds the exact error body the handlers send: message first, then success false, then a
// newline. The text is inserted unescaped, so it suits only messages without quotes or
// backslashes.
std::string msg(const std::string& text) { return "{\"message\":\"" + text + "\",\"success\":false}\n"; }

}  // namespace

TEST(MultipartParser, AnySplitOfTheBodyGivesTheSameParts) {
    // File data full of delimiter look-alikes: "\r\n--" and the boundary
    // cut short, at the start, the end and all over.
    const std::string lookAlike = std::string("\r\n--") + std::string(kBoundary).substr(0, std::strlen(kBoundary) - 1);
    // Starts the data with a look-alike (the full delimiter minus its last character) and a lone
    // '-' right after, so the very first bytes of the part already resemble a delimiter.
    std::string data = lookAlike + "\r\n-";
    std::string filler = patterned(997);
    while (data.size() < 300000) data += filler + lookAlike + "\r\n\r\n--";
    data += lookAlike;
    const std::vector<Part> parts = {{"note", "", "hello"}, {"file", "a.bin", data}, {"empty", "", ""}, {"tail", "t.txt", "\r\n"}};
    // Text after the closing delimiter must be ignored, so it must add no part and must not spoil
    // finished().
    const std::string body = formBody(parts) + "epilogue ignored";
    // Split sizes probe one byte, a few bytes, the delimiter length and its neighbours, sizes
    // around 4096, a 64 KiB piece, and the whole body in one feed.
    const std::size_t delimiter = std::strlen(kBoundary) + 4;
    for (std::size_t split : {std::size_t{1}, std::size_t{3}, delimiter - 1, delimiter, delimiter + 1, std::size_t{4095},
                              std::size_t{4097}, std::size_t{65536}, body.size()}) {
        SCOPED_TRACE("pieces of " + std::to_string(split));
        http::MultipartParser parser(kBoundary);
        std::vector<Part> got;
        int ended = 0;
        http::MultipartParser::Events ev;
        // begin opens a new collected part, data appends to the newest one and returns true to
        // keep parsing, and end counts finished parts. Four ends are expected, one per part,
        // including the empty one.
        ev.begin = [&](const http::PartHeader& h) { got.push_back({h.name, h.filename, ""}); };
        ev.data = [&](std::string_view bytes) {
            got.back().data.append(bytes);
            return true;
        };
        ev.end = [&] { ++ended; };
        // substr clamps the last piece, so a body that is not a multiple of split still feeds its
        // final short piece.
        for (std::size_t at = 0; at < body.size(); at += split)
            ASSERT_TRUE(parser.feed(std::string_view(body).substr(at, split), ev));
        EXPECT_TRUE(parser.finished());
        ASSERT_EQ(got.size(), parts.size());
        EXPECT_EQ(ended, 4);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(got[i].name, parts[i].name);
            EXPECT_EQ(got[i].filename, parts[i].filename);
            EXPECT_TRUE(got[i].data == parts[i].data) << "data of part " << i << " differs";
        }
    }
    // A body cut off inside a part never finishes.
    http::MultipartParser cut(kBoundary);
    http::MultipartParser::Events none;
    EXPECT_TRUE(cut.feed(std::string_view(body).substr(0, body.size() / 2), none));
    EXPECT_FALSE(cut.finished());
}

TEST_F(FileExchange, LargeUploadKeepsEveryByteAndTheConnection) {
    // Larger than the read buffers together, with delimiter look-alikes near
    // where the buffers meet.
    std::string data = patterned((3u << 20) + 17);
    const std::string lookAlike = std::string("\r\n--") + std::string(kBoundary).substr(0, 9);
    // Look-alikes of 13 bytes ("\r\n--" plus 9 boundary characters) are written at the start, at
    // 512 KiB - 200, at 1 MiB - 207 and at the very end, so some straddle buffer edges.
    for (std::size_t at : {std::size_t{0}, std::size_t{(512u << 10) - 200}, std::size_t{(1024u << 10) - 207}, data.size() - lookAlike.size()})
        data.replace(at, lookAlike.size(), lookAlike);
    // The filename field gives both the folder and the stored name, so the part's own filename
    // "ignored.bin" does not appear in the reply.
    std::string body = formBody({{"filename", "", "big/x.bin"}, {"file", "ignored.bin", data}});
    std::string head = "POST /api/file/upload HTTP/1.1\r\nHost: x\r\nX-ORX-Device-Key: " + std::string(test::kDeviceKeyHex) +
                       "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    // A second request follows the upload on the same connection. Its answer can only appear if
    // the server read the large body exactly to its end and kept the connection open.
    auto answer = rawSend(served->port(), {head + body + "GET /api/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"}, 10000);
    EXPECT_NE(answer.find(R"({"filename":"x.bin","path":"big/x.bin","size":3145745,"success":true})"), std::string::npos)
        << answer.substr(0, 400);
    // Searching from index 1 skips the upload's own status line at position 0, so a match is the
    // second response's.
    EXPECT_NE(answer.find("HTTP/1.1 200 OK", 1), std::string::npos) << answer.substr(0, 400);
    EXPECT_TRUE(readFile(work / "file/big/x.bin") == data);
    EXPECT_TRUE(leftovers(work / "file").empty());
}

TEST_F(FileExchange, UploadAnswers) {
    // Shared reply for every filename that is not a valid relative file path.
    const std::string bad = msg("filename 必须是有效的相对文件路径");
    struct Case {
        std::string what, query;
        std::vector<Part> parts;
        int status;
        std::string reply;
        // Path below work/file where a successful upload must have created a regular file.
        std::string stored;  // relative to the area; empty: nothing expected
    } cases[] = {
        {"nested name", "", {{"filename", "", "a/b/c.txt"}, {"file", "x.bin", "hello"}}, 200,
         R"({"filename":"c.txt","path":"a/b/c.txt","size":5,"success":true})" "\n", "a/b/c.txt"},
        {"folder and part name", "", {{"path", "", "docs"}, {"file", "report.pdf", "PDF!"}}, 200,
         R"({"filename":"report.pdf","path":"docs/report.pdf","size":4,"success":true})" "\n", "docs/report.pdf"},
        {"part name reduced to its last element", "", {{"file", "dir/sub/leaf.txt", "L"}}, 200,
         R"({"filename":"leaf.txt","path":"leaf.txt","size":1,"success":true})" "\n", "leaf.txt"},
        {"empty file", "", {{"file", "empty.txt", ""}}, 200,
         R"({"filename":"empty.txt","path":"empty.txt","size":0,"success":true})" "\n", "empty.txt"},
        {"query wins over the form", "?filename=q.txt&path=qd", {{"filename", "", "f.txt"}, {"path", "", "fd"}, {"file", "p.txt", "Q"}}, 200,
         R"({"filename":"q.txt","path":"qd/q.txt","size":1,"success":true})" "\n", "qd/q.txt"},
        {"dot elements cleaned", "", {{"path", "", "./x//y/"}, {"filename", "", "./z.txt"}, {"file", "p", "Z"}}, 200,
         R"({"filename":"z.txt","path":"x/y/z.txt","size":1,"success":true})" "\n", "x/y/z.txt"},
        {"dot dot name", "", {{"filename", "", "../x"}, {"file", "p", "1"}}, 400, bad, ""},
        {"absolute name", "", {{"filename", "", "/x"}, {"file", "p", "1"}}, 400, bad, ""},
        {"backslash name", "", {{"filename", "", "a\\b"}, {"file", "p", "1"}}, 400, bad, ""},
        {"drive name", "", {{"filename", "", "c:x"}, {"file", "p", "1"}}, 400, bad, ""},
        {"trailing slash", "", {{"filename", "", "x/"}, {"file", "p", "1"}}, 400, bad, ""},
        {"name of dots only", "", {{"filename", "", "./."}, {"file", "p", "1"}}, 400, bad, ""},
        {"encoded dot dot", "?filename=..%2Fx", {{"file", "p", "1"}}, 400, bad, ""},
        {"encoded NUL", "?filename=a%00b", {{"file", "p", "1"}}, 400, bad, ""},
        {"encoded CR", "?filename=a%0Db", {{"file", "p", "1"}}, 400, bad, ""},
        {"path dot dot", "", {{"path", "", "../a"}, {"file", "p", "1"}}, 400, msg("路径不能包含 .."), ""},
        {"path encoded dot dot", "?path=a%2F..%2F..", {{"file", "p", "1"}}, 400, msg("路径不能包含 .."), ""},
        {"absolute path", "", {{"path", "", "/etc"}, {"file", "p", "1"}}, 400, msg("路径必须是 file 目录内的相对路径"), ""},
        {"backslash path", "", {{"path", "", "..\\.."}, {"file", "p", "1"}}, 400, msg("路径必须是 file 目录内的相对路径"), ""},
        {"no file part", "", {{"filename", "", "a.txt"}, {"file", "", "not a file"}}, 400, msg("缺少 file 文件字段"), ""},
        {"file part of another name", "", {{"upload", "a.txt", "x"}}, 400, msg("缺少 file 文件字段"), ""},
    };
    // Cases share one server and area: later cases run after earlier files exist, and rejected
    // ones must write nothing.
    for (const auto& c : cases) {
        auto r = upload(c.query, c.parts);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.body, c.reply) << c.what;
        EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8") << c.what;
        if (!c.stored.empty()) EXPECT_TRUE(fs::is_regular_file(work / "file" / c.stored)) << c.what;
    }
    EXPECT_EQ(readFile(work / "file/a/b/c.txt"), "hello");
    EXPECT_EQ(fs::file_size(work / "file/empty.txt"), 0u);
    // In the "query wins" case the form's path "fd" was overridden by the query, so no folder of
    // that name may be created.
    EXPECT_FALSE(fs::exists(work / "file/fd"));
    EXPECT_FALSE(fs::exists(work / "a"));
    // The rejected "../x" and "/x" names must not have produced a file next to or above the
    // working directory.
    EXPECT_FALSE(fs::exists(dir.path / "x"));
    EXPECT_TRUE(leftovers(work / "file").empty());

    // Not a form, wrong method, no credentials.
    auto json = test::request(served->port(), "POST", "/api/file/upload", {{"X-ORX-Device-Key", test::kDeviceKeyHex}, {"Content-Type", "application/json"}}, R"({"file":"x"})");
    EXPECT_EQ(json.status, 400);
    EXPECT_EQ(json.body, msg("请使用 multipart/form-data 上传文件"));
    // The form is cut to 60 bytes, inside the file part's header, and the file it names must not
    // appear.
    auto truncated = test::request(served->port(), "POST", "/api/file/upload",
                                   {{"X-ORX-Device-Key", test::kDeviceKeyHex}, {"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}},
                                   formBody({{"file", "t.txt", "abc"}}).substr(0, 60));
    EXPECT_EQ(truncated.status, 400);
    EXPECT_EQ(truncated.body, msg("请使用 multipart/form-data 上传文件"));
    EXPECT_FALSE(fs::exists(work / "file/t.txt"));
    auto wrong = get("/api/file/upload");
    EXPECT_EQ(wrong.status, 405);
    EXPECT_EQ(wrong.header("allow"), "POST");
    EXPECT_EQ(wrong.body, msg("请求方法不支持"));
    // Without credentials the upload is refused with 401 and nothing is stored.
    auto anon = test::request(served->port(), "POST", "/api/file/upload", {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}}, formBody({{"file", "n.txt", "x"}}));
    EXPECT_EQ(anon.status, 401);
    EXPECT_FALSE(fs::exists(work / "file/n.txt"));
    // An administrator's token is accepted as well.
    Headers h = admin;
    h["Content-Type"] = std::string("multipart/form-data; boundary=") + kBoundary;
    EXPECT_EQ(test::request(served->port(), "POST", "/api/file/upload", h, formBody({{"file", "adm.txt", "A"}})).status, 200);
    EXPECT_TRUE(leftovers(work / "file").empty());
}

TEST_F(FileExchange, SecondUploadReplacesFirst) {
    ASSERT_EQ(upload("?filename=same.bin", {{"file", "p", "first content"}}).status, 200);
    // Same name again: the reply reports the new size, 6, and the content is replaced, not
    // appended.
    auto r = upload("?filename=same.bin", {{"file", "p", "second"}});
    EXPECT_EQ(r.body, R"({"filename":"same.bin","path":"same.bin","size":6,"success":true})" "\n");
    EXPECT_EQ(readFile(work / "file/same.bin"), "second");
    // A folder in the way cannot be replaced; nothing is left behind.
    fs::create_directories(work / "file/taken");
    EXPECT_EQ(upload("?filename=taken", {{"file", "p", "x"}}).body, msg("保存上传文件失败"));
    EXPECT_EQ(upload("?filename=same.bin/inner", {{"file", "p", "x"}}).body, msg("无法创建目标子目录"));
    EXPECT_TRUE(leftovers(work / "file").empty());
    EXPECT_EQ(readFile(work / "file/same.bin"), "second");
}

TEST_F(FileExchange, LimitsWhileStreaming) {
    // Limits: body 4096, file 1024, in-memory form fields 512 bytes. The folder is the same
    // work/file area, so results can be checked with the shared helpers.
    api::FileExchangeOptions small;
    small.folder = (work / "file").string();
    small.maxBody = 4096;
    small.maxFile = 1024;
    small.maxFieldBytes = 512;
    auto router = std::make_shared<http::Router>();
    router->handle("/api/file/upload", api::FileUploadHandler(small));
    // A separate server carrying only the upload route with these options. The shared router
    // pointer is captured by the lambda, which keeps the router alive while it serves.
    test::ServedHandler limited([router](http::Exchange& ex) -> asio::awaitable<http::Reply> { co_return co_await (*router)(ex); });
    // The expected 413 message is a fixed string, the same whatever limits are configured here.
    const std::string tooLarge = msg("文件不能超过 512MB");
    // Cases show that exactly 1024 bytes pass and 1025 fail. A 5000-byte body exceeds maxBody with
    // the same message. Only the first "file" part is stored, so a 2000-byte second one is not
    // checked against maxFile. A 600-byte field exceeds the 512-byte field memory and gets the
    // form error.
    struct Case {
        std::string what;
        std::vector<Part> parts;
        int status;
        std::string reply;
    } cases[] = {
        {"file at the limit", {{"file", "edge.bin", patterned(1024)}}, 200,
         R"({"filename":"edge.bin","path":"edge.bin","size":1024,"success":true})" "\n"},
        {"file one byte over", {{"file", "over.bin", patterned(1025)}}, 413, tooLarge},
        {"body over the limit", {{"file", "big.bin", patterned(5000)}}, 413, tooLarge},
        {"second file part not counted as the file", {{"file", "one.bin", "1"}, {"file", "two.bin", patterned(2000)}}, 200,
         R"({"filename":"one.bin","path":"one.bin","size":1,"success":true})" "\n"},
        {"fields beyond memory", {{"note", "", std::string(600, 'n')}, {"file", "f.bin", "1"}}, 400, msg("请使用 multipart/form-data 上传文件")},
    };
    for (const auto& c : cases) {
        auto r = upload("", c.parts, limited.port());
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.body, c.reply) << c.what;
    }
    EXPECT_EQ(readFile(work / "file/edge.bin"), patterned(1024));
    // Files refused for size must leave neither the target nor a temporary file.
    EXPECT_FALSE(fs::exists(work / "file/over.bin"));
    EXPECT_FALSE(fs::exists(work / "file/big.bin"));
    EXPECT_TRUE(leftovers(work / "file").empty());
}

TEST_F(FileExchange, InterruptedUploadLeavesNothing) {
    std::string body = formBody({{"file", "cut.bin", patterned(200000)}});
    std::string head = "POST /api/file/upload HTTP/1.1\r\nHost: x\r\nX-ORX-Device-Key: " + std::string(test::kDeviceKeyHex) +
                       "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    // Half the body, then the client goes away.
    auto answer = rawSend(served->port(), {head + body.substr(0, body.size() / 2)}, 300);
    EXPECT_EQ(answer, "");
    bool clean = false;
    // Cleanup follows the server noticing the closed connection, so the area is polled up to 100
    // times, 20 ms apart (about 2 s), for the temporary file to disappear.
    for (int i = 0; i < 100 && !clean; ++i) {
        clean = leftovers(work / "file").empty() && !fs::exists(work / "file/cut.bin");
        if (!clean) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(clean);
    // The station goes on serving.
    EXPECT_EQ(upload("", {{"file", "after.bin", "ok"}}).status, 200);
}

TEST_F(FileExchange, ChunkedUploadAndKeepAlive) {
    std::string body = formBody({{"file", "chunked.bin", "0123456789"}});
    std::string chunked;
    // Chunked framing: each 7-byte slice gets its length in hex and CRLF, then CRLF after the
    // data. The last slice may be shorter, and "0\r\n\r\n" ends the body.
    for (size_t i = 0; i < body.size(); i += 7) {
        auto piece = body.substr(i, 7);
        char len[16];
        std::snprintf(len, sizeof len, "%zx\r\n", piece.size());
        chunked += len + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";
    std::string head = "POST /api/file/upload HTTP/1.1\r\nHost: x\r\nX-ORX-Device-Key: " + std::string(test::kDeviceKeyHex) +
                       "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary + "\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Two requests on one connection: the first body was read to its end.
    auto answer = rawSend(served->port(), {head + chunked + "GET /api/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"}, 3000);
    EXPECT_NE(answer.find(R"({"filename":"chunked.bin","path":"chunked.bin","size":10,"success":true})"), std::string::npos) << answer;
    auto second = answer.find("HTTP/1.1 200 OK", 1);
    EXPECT_NE(second, std::string::npos) << answer;
    EXPECT_EQ(readFile(work / "file/chunked.bin"), "0123456789");
}

TEST_F(FileExchange, LinksNeverLeadOut) {
    // out is a folder link to outside and secret-link a file link to outside/secret.txt. in-link
    // is a relative link resolved from work/file, so it points to a file inside the area.
    fs::create_directories(work / "file/inside");
    writeFile(work / "file/inside/ok.txt", "inside");
    fs::create_directory_symlink(outside, work / "file/out");
    fs::create_symlink(outside / "secret.txt", work / "file/secret-link");
    fs::create_symlink("inside/ok.txt", work / "file/in-link");
    struct Case {
        std::string what, target;
        int status;
        std::string body;
    } cases[] = {
        {"file through a folder link", "/api/file/download?path=out&filename=secret.txt", 404, msg("文件不存在或不可访问")},
        {"file link", "/api/file/download?filename=secret-link", 404, msg("文件不存在或不可访问")},
        {"name with the link", "/api/file/download?filename=out%2Fsecret.txt", 404, msg("文件不存在或不可访问")},
        {"list through a link", "/api/file/list?path=out", 404, msg("目录不存在或不可访问")},
        {"link that stays inside", "/api/file/download?filename=in-link", 200, "inside"},
    };
    for (const auto& c : cases) {
        auto r = get(c.target);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.body, c.body) << c.what;
    }
    // An upload into the linked folder, and into a folder below it.
    EXPECT_EQ(upload("?path=out&filename=planted.txt", {{"file", "p", "x"}}).body, msg("无法创建目标子目录"));
    EXPECT_EQ(upload("?filename=out/deeper/planted.txt", {{"file", "p", "x"}}).body, msg("无法创建目标子目录"));
    // Replacing the link itself replaces the link, not what it points to.
    EXPECT_EQ(upload("?filename=secret-link", {{"file", "p", "replaced"}}).status, 200);
    EXPECT_EQ(readFile(outside / "secret.txt"), "top secret");
    EXPECT_FALSE(fs::is_symlink(work / "file/secret-link"));
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    EXPECT_TRUE(leftovers(work / "file").empty());
    // Links are not listed.
    auto list = bj::parse(get("/api/file/list").body).as_object();
    for (auto& f : list["files"].as_array()) {
        EXPECT_NE(f.at("name").as_string(), "out");
        EXPECT_NE(f.at("name").as_string(), "in-link");
    }
}

TEST_F(FileExchange, LinkPlacedDuringUpload) {
    // The folder exists when the upload begins and is swapped for a link
    // to the outside before the form ends: the file must not land outside.
    fs::create_directories(work / "file/drop");
    // The path field comes after the large file part, so the folder is named only after the file
    // bytes have been received.
    std::string body = formBody({{"file", "late.txt", patterned(300000)}, {"path", "", "drop"}});
    std::string head = "POST /api/file/upload HTTP/1.1\r\nHost: x\r\nX-ORX-Device-Key: " + std::string(test::kDeviceKeyHex) +
                       "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    // After the first half is sent the hook waits 100 ms for the server to start reading, then
    // replaces drop with a folder link to outside before the rest, including the path field,
    // arrives.
    auto answer = rawSend(served->port(), {head + body.substr(0, body.size() / 2), body.substr(body.size() / 2)}, 5000, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        fs::remove_all(work / "file/drop");
        fs::create_directory_symlink(outside, work / "file/drop");
    });
    EXPECT_NE(answer.find(msg("无法创建目标子目录")), std::string::npos) << answer;
    EXPECT_FALSE(fs::exists(outside / "late.txt"));
    EXPECT_TRUE(leftovers(work / "file").empty());
}

TEST_F(FileExchange, ListOrderAndHiddenNames) {
    // A name starting with ".upload-" is planted and must not be listed. Folders and files of
    // mixed case test the ordering.
    for (auto name : {"b.txt", "B.txt", "a.txt", ".upload-ABCDEFGHIJKLMNOPQRSTUVWXYZ", "zz/x", "Adir/y", "mid/keep"})
        writeFile(work / "file" / name, "12345");
    auto r = get("/api/file/list");
    ASSERT_EQ(r.status, 200);
    auto v = bj::parse(r.body).as_object();
    EXPECT_EQ(v["path"].as_string(), "");
    std::vector<std::string> names;
    // modifiedTime must be RFC 3339 to the second, ending in Z or a numeric offset.
    std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))");
    for (auto& f : v["files"].as_array()) {
        auto& o = f.as_object();
        names.emplace_back(o.at("name").as_string());
        std::vector<std::string> keys;
        for (auto& kv : o) keys.emplace_back(kv.key());
        // Each entry has exactly these keys in this order.
        EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "type", "size", "modifiedTime"}));
        EXPECT_TRUE(std::regex_match(std::string(o.at("modifiedTime").as_string()), rfc3339)) << o.at("modifiedTime");
        if (o.at("type") == "file") EXPECT_EQ(o.at("size").as_int64(), 5);
    }
    // Folders come before files, and each group is in byte order, so "B.txt" precedes "a.txt". The
    // ".upload-" name is absent.
    EXPECT_EQ(names, (std::vector<std::string>{"Adir", "mid", "zz", "B.txt", "a.txt", "b.txt"}));
    // A trailing slash is dropped from the reported path, and entry paths include the folder
    // prefix.
    auto sub = get("/api/file/list?path=mid/");
    auto sv = bj::parse(sub.body).as_object();
    EXPECT_EQ(sv["path"].as_string(), "mid");
    EXPECT_EQ(sv["files"].as_array().at(0).at("path").as_string(), "mid/keep");
    fs::create_directories(work / "file/empty");
    // An empty folder gives an empty files array, with the path still echoed.
    EXPECT_EQ(get("/api/file/list?path=empty").body, R"({"files":[],"path":"empty","success":true})" "\n");

    struct Case {
        std::string method, target;
        int status;
        std::string body;
    } cases[] = {
        {"GET", "/api/file/list?path=missing", 404, msg("目录不存在或不可访问")},
        {"GET", "/api/file/list?path=a.txt", 400, msg("path 不是可读取的目录")},
        {"GET", "/api/file/list?path=..", 400, msg("路径不能包含 ..")},
        {"GET", "/api/file/list?path=%2Fetc", 400, msg("路径必须是 file 目录内的相对路径")},
        {"GET", "/api/file/list?path=c:", 400, msg("路径必须是 file 目录内的相对路径")},
        {"POST", "/api/file/list", 405, msg("请求方法不支持")},
    };
    for (const auto& c : cases) {
        auto res = test::request(served->port(), c.method, c.target, device);
        EXPECT_EQ(res.status, c.status) << c.target;
        EXPECT_EQ(res.body, c.body) << c.target;
    }
    // The 405 reply names GET as the only allowed method, and a request without credentials is
    // refused with 401.
    EXPECT_EQ(test::request(served->port(), "POST", "/api/file/list", device).header("allow"), "GET");
    EXPECT_EQ(test::request(served->port(), "GET", "/api/file/list").status, 401);
}

TEST_F(FileExchange, Download) {
    std::string data = patterned(1000);
    // 1000 patterned bytes in a subfolder, plus an empty folder for the not-a-file case.
    writeFile(work / "file/docs/data.bin", data);
    fs::create_directories(work / "file/folder");
    auto r = get("/api/file/download?path=docs&filename=data.bin");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, data);
    EXPECT_EQ(r.header("content-type"), "application/octet-stream");
    // A plain name is sent unquoted in Content-Disposition. Last-Modified is kept to replay in
    // If-Modified-Since below.
    EXPECT_EQ(r.header("content-disposition"), "attachment; filename=data.bin");
    EXPECT_EQ(r.header("content-length"), "1000");
    ASSERT_FALSE(r.header("last-modified").empty());

    // The subfolder can be given inside filename instead of path.
    auto first100 = get("/api/file/download?filename=docs/data.bin", {{"Range", "bytes=0-99"}});
    EXPECT_EQ(first100.status, 206);
    EXPECT_EQ(first100.body, data.substr(0, 100));
    EXPECT_EQ(first100.header("content-range"), "bytes 0-99/1000");
    // Two ranges give a multipart/byteranges reply. "998-" is open-ended and covers bytes 998 to
    // 999 of the 1000.
    auto two = get("/api/file/download?filename=docs/data.bin", {{"Range", "bytes=0-1,998-"}});
    EXPECT_EQ(two.status, 206);
    EXPECT_TRUE(two.header("content-type").starts_with("multipart/byteranges; boundary=")) << two.header("content-type");
    EXPECT_NE(two.body.find("Content-Range: bytes 998-999/1000\r\n"), std::string::npos);
    EXPECT_NE(two.body.find(data.substr(998, 2)), std::string::npos);
    // A range starting past the end is 416, with "*" and the full size in Content-Range.
    auto none = get("/api/file/download?filename=docs/data.bin", {{"Range", "bytes=5000-"}});
    EXPECT_EQ(none.status, 416);
    EXPECT_EQ(none.header("content-range"), "bytes */1000");
    // Sending back the same Last-Modified gives 304 with no body.
    auto notModified = get("/api/file/download?filename=docs/data.bin", {{"If-Modified-Since", r.header("last-modified")}});
    EXPECT_EQ(notModified.status, 304);
    EXPECT_EQ(notModified.body, "");

    struct Case {
        std::string method, target;
        int status;
        std::string body;
    } cases[] = {
        {"GET", "/api/file/download?filename=folder", 400, msg("只能下载普通文件")},
        {"GET", "/api/file/download?filename=nope.bin", 404, msg("文件不存在或不可访问")},
        {"GET", "/api/file/download", 400, msg("路径必须是 file 目录内的相对路径")},
        {"GET", "/api/file/download?filename=.", 400, msg("文件名不能为空")},
        {"GET", "/api/file/download?filename=../work/orx.db", 400, msg("路径不能包含 ..")},
        {"GET", "/api/file/download?filename=%2E%2E%2Fsecret.txt", 400, msg("路径不能包含 ..")},
        {"GET", "/api/file/download?filename=%2Fetc%2Fpasswd", 400, msg("路径必须是 file 目录内的相对路径")},
        {"GET", "/api/file/download?filename=data.bin&path=docs%5C..", 400, msg("路径必须是 file 目录内的相对路径")},
        {"HEAD", "/api/file/download?filename=docs/data.bin", 405, ""},
    };
    for (const auto& c : cases) {
        auto res = test::request(served->port(), c.method, c.target, device);
        EXPECT_EQ(res.status, c.status) << c.target;
        EXPECT_EQ(res.body, c.body) << c.target;
    }
}

TEST_F(FileExchange, DispositionNames) {
    struct Case {
        std::string name, header;
    } cases[] = {
        {"report.pdf", "attachment; filename=report.pdf"},
        {"my report.pdf", "attachment; filename=\"my report.pdf\""},
        {"a\"b;c d.txt", "attachment; filename=\"a\\\"b;c d.txt\""},
        {"报告 1.txt", "attachment; filename*=utf-8''%E6%8A%A5%E5%91%8A%201.txt"},
        {"é'*%.txt", "attachment; filename*=utf-8''%C3%A9%27%2A%25.txt"},
    };
    // Names the area refuses still format safely.
    EXPECT_EQ(api::attachmentDisposition("a\\b\"c"), "attachment; filename=\"a\\\\b\\\"c\"");
    EXPECT_EQ(api::attachmentDisposition("x\r\ny"), "attachment; filename*=utf-8''x%0D%0Ay");
    for (const auto& c : cases) {
        EXPECT_EQ(api::attachmentDisposition(c.name), c.header) << c.name;
        // Each name is also round-tripped: the file is written, the name is URL-encoded into the
        // query by Boost.URL and downloaded, and the header must match the direct result.
        writeFile(work / "file" / c.name, "n");
        boost::urls::url u("/api/file/download");
        u.params().append({"filename", c.name});
        auto r = get(std::string(u.buffer()));
        EXPECT_EQ(r.status, 200) << c.name;
        EXPECT_EQ(r.header("content-disposition"), c.header) << c.name;
    }
}

class ServerFiles : public FilesFixture {
protected:
    // Both helpers use the administrator token. POST carries a JSON action body and GET lists with
    // an optional query.
    test::Response action(const std::string& json) {
        return test::request(served->port(), "POST", "/api/server_files", admin, json);
    }
    test::Response list(const std::string& query = "") {
        return test::request(served->port(), "GET", "/api/server_files" + query, admin);
    }
};

TEST_F(ServerFiles, Actions) {
    writeFile(work / "script/main.lua", "print(1)");
    // A file with invalid UTF-8 bytes (0xFF, 0xFE) for the read case.
    writeFile(work / "bad.bin", std::string("ok\xff\xfe!", 5));
    const std::string ok = "{\"success\":true}\n";
    struct Case {
        std::string body, reply;
    } cases[] = {
        {R"({"action":"create","type":"folder","path":"uiData/a/b"})", ok},
        {R"({"action":"create","type":"file","path":"script/main.lua"})", ok},
        {R"({"action":"create","type":"other","path":"other.txt"})", ok},
        {R"({"action":"create","type":"file","path":"missing/x.txt"})", msg("创建文件失败")},
        {R"({"action":"create","type":"folder","path":"bad.bin/x"})", msg("创建文件夹失败")},
        {R"({"action":"write","path":"uiData/new/page.json","content":"{\"a\":1}"})", ok},
        {R"({"action":"write","path":"bad.bin/x","content":"x"})", msg("创建父级目录失败")},
        {R"({"action":"write","path":"uiData","content":"x"})", msg("写入文件失败")},
        {R"({"action":"read","path":"uiData/new/page.json"})", R"({"content":"{\"a\":1}","success":true})" "\n"},
        {R"({"action":"read","path":"bad.bin"})", "{\"content\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD!\",\"success\":true}\n"},
        {R"({"action":"read","path":"uiData"})", msg("读取文件失败")},
        {R"({"action":"read","path":"nope"})", msg("读取文件失败")},
        {R"({"action":"rename","oldPath":"uiData/new","newPath":"uiData/renamed"})", ok},
        {R"({"action":"rename","oldPath":"nope","newPath":"x"})", msg("重命名失败")},
        {R"({"action":"delete","path":"uiData/a"})", ok},
        {R"({"action":"delete","path":"does/not/exist"})", ok},
        {R"({"action":"Delete","path":"bad.bin"})", msg("未知的操作类型")},
        {R"({"path":"bad.bin"})", msg("未知的操作类型")},
        {R"(not json)", msg("请求参数解析失败")},
        {R"({"action":1})", msg("请求参数解析失败")},
        {R"({"ACTION":"read","PATH":"uiData/renamed/page.json"})", R"({"content":"{\"a\":1}","success":true})" "\n"},
    };
    // Every reply is 200 as text/plain with no-store. Success or failure shows only in the body.
    for (const auto& c : cases) {
        auto r = action(c.body);
        EXPECT_EQ(r.status, 200) << c.body;
        EXPECT_EQ(r.body, c.reply) << c.body;
        EXPECT_EQ(r.header("cache-control"), "no-store") << c.body;
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.body;
    }
    // Confirms the side effects traced in the cases: main.lua emptied, other.txt never created,
    // uiData/a deleted and the renamed page intact.
    EXPECT_EQ(fs::file_size(work / "script/main.lua"), 0u);
    EXPECT_FALSE(fs::exists(work / "other.txt"));
    EXPECT_TRUE(fs::is_directory(work / "uiData/a") == false);
    EXPECT_EQ(readFile(work / "uiData/renamed/page.json"), "{\"a\":1}");
    // A device key alone is refused with 401.
    EXPECT_EQ(test::request(served->port(), "POST", "/api/server_files", device, "{}").status, 401);
    // Capital letters in the form type make it an action request.
    Headers h = admin;
    // The form type is compared case-sensitively here, so this body is parsed as JSON and fails.
    h["Content-Type"] = std::string("Multipart/Form-Data; boundary=") + kBoundary;
    EXPECT_EQ(test::request(served->port(), "POST", "/api/server_files", h, formBody({{"file", "x", "x"}})).body, msg("请求参数解析失败"));
}

TEST_F(ServerFiles, NothingOutsideTheWorkingDirectory) {
    writeFile(work / "keep.txt", "keep");
    // Paths that resolve to the working directory itself are refused, including empty, ".", and
    // ".." sequences that climb above it.
    const std::string refused = msg("不能操作根目录");
    const std::string ok = "{\"success\":true}\n";
    struct Case {
        std::string body, reply;
    } cases[] = {
        {R"({"action":"delete","path":""})", refused},
        {R"({"action":"delete","path":"."})", refused},
        {R"({"action":"delete","path":".."})", refused},
        {R"({"action":"delete","path":"../../.."})", refused},
        {R"({"action":"delete","path":"a/../.."})", refused},
        {R"({"action":"write","path":"..","content":"x"})", refused},
        {R"({"action":"rename","oldPath":"","newPath":"moved"})", refused},
        {R"({"action":"rename","oldPath":"keep.txt","newPath":"/"})", refused},
        {R"({"action":"write","path":"../outside/secret.txt","content":"owned"})", ok},
        {R"({"action":"write","path":"/etc/x.txt","content":"abs"})", ok},
        {R"({"action":"read","path":"../outside/secret.txt"})", R"({"content":"owned","success":true})" "\n"},
        {R"({"action":"delete","path":"../outside"})", ok},
    };
    for (const auto& c : cases) EXPECT_EQ(action(c.body).body, c.reply) << c.body;
    // The writes landed below the working directory, the outside is untouched.
    EXPECT_EQ(readFile(outside / "secret.txt"), "top secret");
    EXPECT_FALSE(fs::exists(work / "outside"));
    EXPECT_EQ(readFile(work / "etc/x.txt"), "abs");
    EXPECT_EQ(readFile(work / "keep.txt"), "keep");
    EXPECT_TRUE(fs::is_directory(work));
    // Listing "../.." gives the same body as listing the root.
    auto up = list("?path=../..");
    auto root = list("");
    EXPECT_EQ(up.body, root.body);
    EXPECT_NE(root.body.find("\"keep.txt\""), std::string::npos);
    // The encoded path maps to work/outside, deleted above, so it is missing, and downloading
    // through it is 404.
    EXPECT_EQ(list("?path=..%2F..%2Foutside").body, msg("目录不存在或权限不足"));
    EXPECT_EQ(test::request(served->port(), "GET", "/api/server_files?action=download&path=../outside/secret.txt", admin).status, 404);
}

TEST_F(ServerFiles, Listing) {
    // The spool-like name is written here too, but this listing shows it. A link to b.lua is
    // added.
    for (auto name : {"script/b.lua", "script/B.lua", "script/a/x", "script/.upload-HIDDENNOT"}) writeFile(work / name, "abc");
    fs::create_symlink("b.lua", work / "script/link");
    auto r = list("?path=script");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("cache-control"), "no-store");
    auto v = bj::parse(r.body).as_object();
    std::vector<std::string> names, types;
    // modifiedTime is local time "YYYY-MM-DD hh:mm:ss" with no zone, and entries have no path key.
    std::regex local(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
    for (auto& f : v["files"].as_array()) {
        names.emplace_back(f.at("name").as_string());
        types.emplace_back(f.at("type").as_string());
        std::vector<std::string> keys;
        for (auto& kv : f.as_object()) keys.emplace_back(kv.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"name", "type", "size", "modifiedTime"}));
        EXPECT_TRUE(std::regex_match(std::string(f.at("modifiedTime").as_string()), local));
    }
    // Plain byte order with folders mixed among files, the ".upload-" name included. The link is
    // reported as a file.
    EXPECT_EQ(names, (std::vector<std::string>{".upload-HIDDENNOT", "B.lua", "a", "b.lua", "link"}));
    EXPECT_EQ(types, (std::vector<std::string>{"file", "file", "folder", "file", "file"}));
    fs::create_directories(work / "empty");
    // An empty folder gives an empty array. A missing folder and a file path share one error
    // message.
    EXPECT_EQ(list("?path=empty").body, "{\"files\":[],\"success\":true}\n");
    EXPECT_EQ(list("?path=missing").body, msg("目录不存在或权限不足"));
    EXPECT_EQ(list("?path=script/b.lua").body, msg("目录不存在或权限不足"));
    EXPECT_NE(list().body.find("\"script\""), std::string::npos);
    // A device key alone is refused with 401.
    EXPECT_EQ(test::request(served->port(), "GET", "/api/server_files", device).status, 401);
}

TEST_F(ServerFiles, UploadAndDownload) {
    Headers h = admin;
    h["Content-Type"] = std::string("multipart/form-data; boundary=") + kBoundary;
    auto post = [&](const std::string& query, const std::vector<Part>& parts) {
        return test::request(served->port(), "POST", "/api/server_files" + query, h, formBody(parts)).body;
    };
    const std::string ok = "{\"success\":true}\n";
    // path picks the folder and relativePath the name below it, so the part's own filename is not
    // used.
    EXPECT_EQ(post("", {{"path", "", "script"}, {"relativePath", "", "lib/x.lua"}, {"file", "ignored.txt", "x = 1"}}), ok);
    EXPECT_EQ(readFile(work / "script/lib/x.lua"), "x = 1");
    // Names after the file part: the bytes wait in a spool file first.
    EXPECT_EQ(post("", {{"file", "f", patterned(70000)}, {"path", "", "late"}, {"relativePath", "", "y.bin"}}), ok);
    EXPECT_EQ(readFile(work / "late/y.bin"), patterned(70000));
    // Query values win over form fields: the file goes to q/z.txt, not form/.
    EXPECT_EQ(post("?path=q&relativePath=z.txt", {{"path", "", "form"}, {"file", "f", "Z"}}), ok);
    EXPECT_EQ(readFile(work / "q/z.txt"), "Z");
    // "../../outside" resolves to outside below the working directory, and "../up.txt" stays
    // within it, so the file lands at work/outside/up.txt.
    EXPECT_EQ(post("", {{"path", "", "../../outside"}, {"relativePath", "", "../up.txt"}, {"file", "f", "U"}}), ok);
    // ".." in either name climbs no higher than where that name starts.
    EXPECT_EQ(readFile(work / "outside/up.txt"), "U");
    EXPECT_EQ(post("", {{"relativePath", "", "zero.txt"}, {"file", "f", ""}}), ok);
    EXPECT_EQ(fs::file_size(work / "zero.txt"), 0u);
    // A form without a file part fails. A path that is a file cannot be a parent folder, and an
    // empty or missing relativePath cannot be created. A non-form body is a form parse failure.
    EXPECT_EQ(post("", {{"path", "", "script"}}), msg("获取上传文件失败"));
    EXPECT_EQ(post("", {{"path", "", "outside/up.txt"}, {"relativePath", "", "x"}, {"file", "f", "x"}}), msg("创建父级目录失败"));
    EXPECT_EQ(post("", {{"path", "", "script"}, {"relativePath", "", ""}, {"file", "f", "x"}}), msg("创建本地文件失败"));
    EXPECT_EQ(post("", {{"file", "f", "x"}}), msg("创建本地文件失败"));
    EXPECT_EQ(test::request(served->port(), "POST", "/api/server_files", h, "garbage").body, msg("表单解析失败"));
    EXPECT_EQ(readFile(outside / "secret.txt"), "top secret");

    std::string data = patterned(500);
    // A name containing a quote, a backslash, CR and LF, used to check how Content-Disposition is
    // formed.
    writeFile(work / "script/we\"ird\\name\r\n.bin", data);
    auto get = [&](const std::string& path, Headers extra = {}) {
        Headers hh = admin;
        hh.insert(extra.begin(), extra.end());
        // The path is URL-encoded into the query by Boost.URL so CR, LF and the quote reach the
        // server intact.
        boost::urls::url u("/api/server_files");
        u.params().append({"action", "download"});
        u.params().append({"path", path});
        return test::request(served->port(), "GET", std::string(u.buffer()), hh);
    };
    auto r = get("script/we\"ird\\name\r\n.bin");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, data);
    EXPECT_EQ(r.header("cache-control"), "no-store");
    EXPECT_EQ(r.header("content-type"), "application/octet-stream");
    // The quote and backslash are escaped inside quotes, and CR and LF each become '_'.
    EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"we\\\"ird\\\\name__.bin\"");
    // An open range from byte 2 of "x = 1" gives "= 1". The disposition here is quoted even though
    // "x.lua" needs no quotes.
    auto part = get("script/lib/x.lua", {{"Range", "bytes=2-"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, "= 1");
    EXPECT_EQ(part.header("content-disposition"), "attachment; filename=\"x.lua\"");
    auto missing = get("nope.txt");
    EXPECT_EQ(missing.status, 404);
    // A missing file gets a plain-text 404 body, and a folder is also 404.
    EXPECT_EQ(missing.body, "404 page not found\n");
    EXPECT_EQ(get("script").status, 404);
}

}  // namespace orx
