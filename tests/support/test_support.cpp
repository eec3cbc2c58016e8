#include "support/test_support.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>

#include <cstdlib>
#include <random>

#include "api/security.hpp"

namespace orx::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

TempDir::TempDir() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("orx-test-" + std::to_string(rd()) + std::to_string(::getpid()));
    fs::create_directories(path);
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
}

void installTestKeys() {
    auto s = api::installKeys({kAuthKeyHex, kDeviceKeyHex});
    if (!s) std::abort();
}

ServedHandler::ServedHandler(http::Handler handler) {
    tcp::acceptor a(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = a.local_endpoint().port();
    server_ = std::make_shared<http::HttpServer>(ioc_, std::move(handler));
    server_->serve(std::move(a), nullptr);
    thread_ = std::thread([this] { ioc_.run(); });
}

ServedHandler::~ServedHandler() {
    server_->close();
    ioc_.stop();
    thread_.join();
}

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
    for (auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    if (!body.empty() || method == "POST" || method == "PUT") req.prepare_payload();
    bhttp::write(stream, req);
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(256u << 20);
    if (method == "HEAD") parser.skip(true);
    bhttp::read(stream, buf, parser);
    auto& res = parser.get();
    Response out;
    out.status = res.result_int();
    for (auto& f : res) {
        std::string name(f.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.headers[name] = std::string(f.value());
    }
    out.body = res.body();
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    return out;
}

std::string rawExchange(unsigned short port, const std::string& bytes, int waitMs) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(stream.socket(), asio::buffer(bytes));
    std::string out;
    char buf[4096];
    stream.expires_after(std::chrono::milliseconds(waitMs));
    for (;;) {
        beast::error_code ec;
        size_t n = stream.read_some(asio::buffer(buf), ec);
        out.append(buf, n);
        if (ec) break;
    }
    return out;
}

}  // namespace orx::test
