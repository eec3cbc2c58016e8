/*
 * Announces the station to device agents in two ways: a single UDP broadcast of a JSON payload, or
 * an import that POSTs a form to every address of a range. Both messages carry the station's
 * address, the fixed HTTP port 8080 and the STUN and TURN settings from config(), with an empty
 * STUN or TURN address replaced by the announced one. The import handler answers at once and
 * leaves a detached coroutine that spawns request workers sharing one atomic index into the
 * address list. Each request has a one-second deadline, and its outcome is ignored.
 */
#include "api/discovery.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <atomic>

#include "api/config.hpp"
#include "api/records_reply.hpp"
#include "http/reply.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace orx::api {
namespace bj = boost::json;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::udp;
using asio::ip::tcp;

Result<std::vector<std::string>> generateIPRange(const std::string& startIp, const std::string& endIp) {
    auto parse = [](const std::string& text) -> std::optional<asio::ip::address_v4> {
        boost::system::error_code ec;
        auto a = asio::ip::make_address(text, ec);
        if (ec) return std::nullopt;
        if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
        if (!a.is_v4()) return std::nullopt;
        return a.to_v4();
    };
    auto start = parse(startIp), end = parse(endIp);
    if (!start || !end) return fail("invalid IPv4 address");
    auto s = start->to_bytes();
    unsigned first = s[3], last = end->to_bytes()[3];
    std::vector<std::string> out;
    // The counter is unsigned, so a last octet of 255 still ends the loop: i reaches 256 and the
    // test fails.
    for (unsigned i = first; i <= last && first <= last; ++i) {
        s[3] = static_cast<unsigned char>(i);
        out.push_back(asio::ip::address_v4(s).to_string());
    }
    return out;
}

std::string scanPayload(const std::string& localIp) {
    const Config& c = config();
    bj::object o;  // a record: the agents read these keys in this order
    o["ip"] = localIp;
    o["netControl"] = true;
    o["port"] = 8080;
    // A configured STUN or TURN address overrides the local one; the credentials and the TLS URL
    // are passed as they stand.
    o["stunIP"] = c.StunIP.empty() ? localIp : c.StunIP;
    o["stunPort"] = c.StunPort;
    o["turnIP"] = c.TurnIP.empty() ? localIp : c.TurnIP;
    o["turnPassword"] = c.TurnPassword;
    o["turnPort"] = c.TurnPort;
    o["turnTLSURL"] = c.TurnTLSURL;
    o["turnUsername"] = c.TurnUsername;
    o["type"] = "scan_server";
    return json::write(o);
}

namespace {

// Percent-encoding of HTML forms: unreserved characters stay, a space is "+".
std::string formEscape(std::string_view s) {
    // For example, "a b&c" becomes "a+b%26c", and every byte above 0x7F is escaped on its own.
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

std::string connectForm(const std::string& ip) {
    const Config& c = config();
    // Holds the same values as scanPayload, without the "type" key, as name=value pairs joined by
    // '&'.
    std::pair<const char*, std::string> fields[] = {
        {"ip", ip},
        {"netControl", "true"},
        {"port", "8080"},
        {"stunIP", c.StunIP.empty() ? ip : c.StunIP},
        {"stunPort", std::to_string(c.StunPort)},
        {"turnIP", c.TurnIP.empty() ? ip : c.TurnIP},
        {"turnPassword", c.TurnPassword},
        {"turnPort", std::to_string(c.TurnPort)},
        {"turnTLSURL", c.TurnTLSURL},
        {"turnUsername", c.TurnUsername},
    };
    std::string out;
    for (auto& [k, v] : fields) {
        if (!out.empty()) out += '&';
        out += k;
        out += '=';
        out += formEscape(v);
    }
    return out;
}

Status broadcastScan(const std::string& payload) {
    asio::io_context ioc;
    udp::endpoint target(asio::ip::address_v4::broadcast(), kScanPort);
    udp::socket socket(ioc);
    boost::system::error_code ec;
    socket.open(udp::v4(), ec);
    // Sending to the limited broadcast address needs the broadcast option. Connect fixes the
    // destination, so send needs no endpoint.
    if (!ec) socket.set_option(asio::socket_base::broadcast(true), ec);
    if (!ec) socket.connect(target, ec);
    // Each of the three setup errors is logged with its own text and reported with one shared
    // message.
    if (ec) {
        log::line("连接 UDP 错误: " + ec.message());
        return fail("创建 UDP 连接失败");
    }
    socket.send(asio::buffer(payload), 0, ec);
    if (ec) {
        log::line("写入 UDP 错误: " + ec.message());
        return fail("发送 UDP 广播失败");
    }
    return {};
}

http::Handler ScanDevicesHandler() {
    return [](http::Exchange& ex) -> asio::awaitable<http::Reply> {
        auto failure = [&](std::string_view message) {
            // Both failures use a 500 whose body is JSON-shaped text with the message inserted as
            // given.
            return http::plainError(ex.req, http::status::internal_server_error,
                                    "{\"success\": false, \"message\": \"" + std::string(message) + "\"}");
        };
        std::string ip = GetLocalIP();
        if (ip.empty()) co_return failure("无法获取本地 IP");
        auto sent = broadcastScan(scanPayload(ip));
        if (!sent) co_return failure(sent.error().message);
        co_return http::reply(ex.req, http::status::ok, "{\"success\": true, \"message\": \"UDP 广播发送成功\"}",
                              "application/json");
    };
}

namespace {

// One POST of the form; everything that can go wrong is ignored.
asio::awaitable<void> connectOne(std::string address, std::string body) {
    auto ex = co_await asio::this_coro::executor;
    beast::tcp_stream stream(ex);
    // The deadline is set once, before connecting, so the one second covers connect, write and
    // header read together.
    stream.expires_after(std::chrono::seconds(1));  // the whole exchange
    boost::system::error_code ec;
    auto target = tcp::endpoint(asio::ip::make_address(address, ec), kConnectPort);
    if (ec) co_return;
    auto [cec] = co_await stream.async_connect(target, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return;
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/connectServer", 11};
    req.set(bhttp::field::host, address + ":" + std::to_string(kConnectPort));
    req.set(bhttp::field::content_type, "application/x-www-form-urlencoded");
    req.body() = std::move(body);
    req.prepare_payload();
    auto [wec, wn] = co_await bhttp::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::empty_body> parser;
    parser.skip(true);  // the answer's body is not read
    // Only the status header is awaited, and its result is not inspected; the socket is then
    // closed.
    co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    stream.socket().close(ec);
}

// The import: `slots` request tasks walk the range in ascending order.
asio::awaitable<void> importRange(std::vector<std::string> addresses, std::string ip, std::size_t slots) {
    auto ex = co_await asio::this_coro::executor;
    // Every worker holds the shared counter and list, so they outlive this coroutine, which
    // returns right after spawning.
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    auto list = std::make_shared<const std::vector<std::string>>(std::move(addresses));
    for (std::size_t i = 0; i < slots; ++i) {
        auto worker = [next, list, ip]() -> asio::awaitable<void> {
            // fetch_add hands each index to exactly one worker. With 3 slots and 10 addresses, the
            // workers take 0, 1 and 2, and then each takes the next free index when its request
            // ends.
            for (std::size_t k; (k = next->fetch_add(1)) < list->size();) co_await connectOne((*list)[k], connectForm(ip));
        };
        asio::co_spawn(ex, worker, asio::detached);
    }
}

}  // namespace

http::Handler ImportDevicesHandler() {
    return [](http::Exchange& ex) -> asio::awaitable<http::Reply> {
        if (ex.req.method() != http::verb::post)
            co_return http::plainError(ex.req, http::status::method_not_allowed, "Method not allowed");
        std::string startIp, endIp;
        std::int64_t threads = 0;
        auto doc = json::parseFirstValue(ex.req.body());
        bool ok = doc.has_value();
        if (ok) {
            auto f = json::Fields::of(*doc, "ImportRequest");
            ok = f && f->text("startIp", startIp) && f->text("endIp", endIp) && f->integer("threads", threads);
        }
        if (!ok) co_return http::plainError(ex.req, http::status::bad_request, "Invalid request");
        auto range = generateIPRange(startIp, endIp);
        if (!range) co_return http::plainError(ex.req, http::status::bad_request, "Invalid IP range: " + range.error().message);

        // The address the operator's browser reached us under.
        std::string host = ex.header("Host");
        if (host.starts_with('[')) {
            host = host.substr(1, host.find(']') - 1);
        } else if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon) {
            host = host.substr(0, colon);
        }
        // A loopback or missing host cannot reach the agents, so the LAN address is used instead.
        if (host.empty() || host == "localhost" || host == "127.0.0.1") host = getLocalIP();

        // A threads value below 1 falls back to 50, and the count is then capped at the range
        // size. A 10-address range with 50 threads runs 10 workers, and an empty range runs none.
        std::size_t slots = threads >= 1 ? static_cast<std::size_t>(threads) : 50;
        slots = std::min(slots, range->size());
        std::size_t count = range->size();
        auto executor = co_await asio::this_coro::executor;
        // The reply does not wait for the import; it only reports how many addresses were queued.
        asio::co_spawn(executor, importRange(std::move(*range), host, slots), asio::detached);
        bj::object body;
        body["message"] = "已开始扫描 " + std::to_string(count) + " 个 IP 进行连接";
        body["success"] = true;
        co_return jsonOk(ex.req, body);
    };
}

}  // namespace orx::api
