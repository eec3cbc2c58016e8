// The phone side of discovery: the "scan_server" datagram on UDP 52612 and
// POST "/connectServer" on TCP 52613 (answered at once, as the station gives
// each exchange one second). Both carry the station's address and relay
// settings; one listener pair serves every phone of the process.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <charconv>

#include "sim.hpp"
#include "util/json.hpp"

namespace orx::sim {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// Used by both the UDP and the HTTP path. Only "ip" is required; each port must be all digits in
// 1..65535, else the default applies, e.g. "8081" is kept while "", "80x", "0" and "70000" give
// 8080 or 3478.
Result<StationSettings> settingsFromAnnouncement(const std::map<std::string, std::string>& f) {
    auto get = [&](const char* k) {
        auto it = f.find(k);
        return it == f.end() ? std::string() : it->second;
    };
    auto port = [&](const char* k, unsigned short def) -> unsigned short {
        std::string v = get(k);
        unsigned p = 0;
        auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), p);
        if (ec != std::errc() || ptr != v.data() + v.size() || p == 0 || p > 65535) return def;
        return static_cast<unsigned short>(p);
    };
    StationSettings s;
    s.host = get("ip");
    if (s.host.empty()) return fail("the announcement has no \"ip\"");
    s.port = port("port", 8080);
    s.stunIP = get("stunIP");
    s.stunPort = port("stunPort", 3478);
    s.turnIP = get("turnIP");
    s.turnPort = port("turnPort", 3478);
    s.turnUsername = get("turnUsername");
    s.turnPassword = get("turnPassword");
    return s;
}

namespace {

// '+' becomes a space and %XX becomes that byte only when both hex digits are present, e.g.
// "a%2Fb" gives "a/b" while "%zz" and a trailing "%4" stay literal.
std::string formDecode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') out += ' ';
        else if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else out += s[i];
    }
    return out;
}

// Splits on '&', then on the first '='; a pair without '=' gets an empty value, e.g. "ip=a&ip=b&x"
// gives ip "a" and x "".
std::map<std::string, std::string> parseForm(std::string_view body) {
    std::map<std::string, std::string> f;
    while (!body.empty()) {
        auto amp = body.find('&');
        std::string_view pair = body.substr(0, amp);
        auto eq = pair.find('=');
        std::string key = formDecode(pair.substr(0, eq));
        // The first value of a key counts.
        if (!f.count(key)) f[key] = eq == std::string_view::npos ? "" : formDecode(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        body.remove_prefix(amp + 1);
    }
    return f;
}

class Listeners : public Discovery, public std::enable_shared_from_this<Listeners> {
public:
    Listeners(asio::io_context& io, Observer& obs, Announce announce)
        : io_(io), obs_(obs), announce_(std::move(announce)), udp_(io), acceptor_(io) {}

    // Both sockets bind to the same address; the first failing step stops the chain and names the
    // port. The receive and accept loops start only when both are bound.
    Status open(const Options& o) {
        boost::system::error_code ec;
        auto addr = asio::ip::make_address(o.discoveryAddress, ec);
        if (ec) return fail("--discovery-address: " + ec.message());
        udp::endpoint ue(addr, o.scanPort);
        udp_.open(ue.protocol(), ec);
        if (!ec) udp_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) udp_.set_option(asio::socket_base::broadcast(true), ec);
        if (!ec) udp_.bind(ue, ec);
        if (ec) return fail("UDP " + std::to_string(o.scanPort) + ": " + ec.message());
        tcp::endpoint te(addr, o.connectPort);
        acceptor_.open(te.protocol(), ec);
        if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(te, ec);
        if (!ec) acceptor_.listen(64, ec);
        if (ec) return fail("TCP " + std::to_string(o.connectPort) + ": " + ec.message());
        receive();
        accept();
        return {};
    }

    // Closing makes pending operations finish with operation_aborted, and the handlers also check
    // is_open, so neither loop re-arms.
    void stop() override {
        boost::system::error_code ec;
        udp_.close(ec);
        acceptor_.close(ec);
    }

private:
    void receive() {
        // Capturing shared_from_this keeps the listeners alive while a receive is pending; the
        // loop re-arms after every datagram and after any error except an abort.
        udp_.async_receive_from(asio::buffer(datagram_), from_, [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
            if (ec == asio::error::operation_aborted || !self->udp_.is_open()) return;
            if (!ec) self->onDatagram(std::string_view(self->datagram_.data(), n));
            self->receive();
        });
    }

    void onDatagram(std::string_view text) {
        auto parsed = json::parseDocument(text);
        if (!parsed || !parsed->is_object()) return;
        std::map<std::string, std::string> f;
        // Fields are flattened to strings; numbers are truncated to integers, e.g. 8080.0 gives
        // "8080", and other types are dropped.
        for (auto& kv : parsed->as_object()) {
            if (kv.value().is_string()) f[kv.key()] = std::string(kv.value().as_string());
            else if (kv.value().is_number()) f[kv.key()] = std::to_string(static_cast<long long>(kv.value().to_number<double>()));
        }
        // operator[] inserts an empty entry for a missing key, so a datagram without "type" is
        // simply ignored.
        if (f["type"] != "scan_server") return;
        obs_.record("discovery", {{"event", "scan_server"}, {"from", from_.address().to_string()}, {"ip", f["ip"]}});
        // An announcement without an ip is recorded above but otherwise dropped without a reply.
        if (auto s = settingsFromAnnouncement(f)) announce_(*s);
    }

    void accept() {
        acceptor_.async_accept([self = shared_from_this()](boost::system::error_code ec, tcp::socket sock) {
            if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) return;
            if (!ec) self->serve(std::move(sock));
            self->accept();
        });
    }

    void serve(tcp::socket sock) {
        // One per connection, shared by both handlers so the stream, buffer and response live
        // until the write finishes.
        struct Conn {
            beast::tcp_stream stream;
            beast::flat_buffer buffer;
            http::request_parser<http::string_body> parser;
            http::response<http::string_body> res;
            // The request body is limited to 64 KiB.
            explicit Conn(tcp::socket s) : stream(std::move(s)) { parser.body_limit(65536); }
        };
        auto c = std::make_shared<Conn>(std::move(sock));
        // One 5-second deadline covers both reading the request and writing the answer.
        c->stream.expires_after(std::chrono::seconds(5));
        http::async_read(c->stream, c->buffer, c->parser, [self = shared_from_this(), c](beast::error_code ec, std::size_t) {
            // On a read error the handler returns and the connection closes when the last
            // reference to Conn goes.
            if (ec) return;
            auto& req = c->parser.get();
            std::optional<StationSettings> settings;
            // Only a POST to "/connectServer" is handled; other methods on that path get 405, any
            // other path 404.
            if (req.target() == "/connectServer" && req.method() == http::verb::post) {
                auto f = parseForm(req.body());
                self->obs_.record("discovery", {{"event", "connectServer"}, {"ip", f["ip"]}});
                if (auto s = settingsFromAnnouncement(f)) settings = *s;
                c->res.result(http::status::ok);
                c->res.set(http::field::content_type, "application/json");
                // Status 200 either way; only the success flag tells the station whether the ip
                // was accepted.
                c->res.body() = settings ? "{\"success\":true}" : "{\"success\":false,\"message\":\"missing ip\"}";
            } else {
                c->res.result(req.target() == "/connectServer" ? http::status::method_not_allowed : http::status::not_found);
                c->res.set(http::field::content_type, "text/plain; charset=utf-8");
                c->res.body() = "not found\n";
            }
            c->res.version(11);
            // One exchange per connection; the write handler shuts the socket down afterwards.
            c->res.keep_alive(false);
            c->res.prepare_payload();
            // Answer first: the station's exchange has a one-second limit.
            http::async_write(c->stream, c->res, [c](beast::error_code, std::size_t) {
                beast::error_code ec;
                c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
            });
            // The devices are told only after the write has been started, so the reply is already
            // under way.
            if (settings) self->announce_(*settings);
        });
    }

    asio::io_context& io_;
    Observer& obs_;
    Announce announce_;
    udp::socket udp_;
    udp::endpoint from_;
    std::array<char, 4096> datagram_{};
    tcp::acceptor acceptor_;
};

}  // namespace

Result<std::shared_ptr<Discovery>> Discovery::start(asio::io_context& io, const Options& o, Observer& obs, Announce announce) {
    auto l = std::make_shared<Listeners>(io, obs, std::move(announce));
    // On a bind failure the listeners are destroyed and only the message is passed on.
    if (auto ok = l->open(o); !ok) return fail(ok.error().message);
    return std::shared_ptr<Discovery>(l);
}

}  // namespace orx::sim
