#include "signaling/hub.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <condition_variable>
#include <deque>

#include "api/security.hpp"
#include "api/share_grants.hpp"
#include "http/reply.hpp"
#include "http/routes.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace orx::signaling {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using Clock = std::chrono::steady_clock;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// One accepted WebSocket connection. Fields fixed at the handshake are
// read from any thread; `id` is written by the reading task before the
// connection enters `clients` and is read elsewhere only under the hub lock.
class Client : public std::enable_shared_from_this<Client> {
public:
    Client(beast::tcp_stream stream, const HubOptions& o)
        : ws(std::move(stream)), wake(ws.get_executor()), watchdogTimer(ws.get_executor()), capacity(o.queueCapacity) {}

    std::string role;        // "admin", "share" or "device"
    // An "admin" is re-checked on every message against its login token's
    // expiry (ns since the epoch), taken when the token was validated at the
    // handshake. Its signature, algorithm, user name and not-before time
    // cannot change afterwards (the keys are fixed for the life of the
    // process), so the per-message re-check is this comparison.
    std::int64_t loginExpiresNs = 0;
    std::string id;          // empty until registered
    std::string ip;
    std::string sharedClient;
    std::vector<api::SharedDevice> sharedDevices;
    std::string shareToken;
    std::optional<Clock::time_point> expiry;

    websocket::stream<beast::tcp_stream> ws;
    asio::steady_timer wake;           // the writer waits on it for messages or the next ping
    asio::steady_timer watchdogTimer;  // read and write deadlines
    std::unique_ptr<asio::steady_timer> expireTimer;
    Clock::time_point readDeadline{};
    Clock::time_point writeDeadline{};
    bool writing = false;

    bool allowsDevice(std::string_view deviceId) const {
        bool restricted = role == "share" || !sharedClient.empty() || !sharedDevices.empty();
        if (!restricted) return true;
        if (!sharedDevices.empty()) {
            for (const auto& d : sharedDevices)
                if (d.ClientId == deviceId) return true;
            return false;
        }
        return !deviceId.empty() && deviceId == sharedClient;
    }

    enum class Put { Queued, Full, Closed };

    // Non-blocking put of one serialised message.
    Put put(std::shared_ptr<const std::string> message) {
        bool wakeWriter;
        {
            std::lock_guard lock(qmu);
            if (closed) return Put::Closed;
            if (queue.size() >= capacity) return Put::Full;
            queue.push_back(std::move(message));
            wakeWriter = writerWaiting;
            writerWaiting = false;
        }
        if (wakeWriter) asio::post(ws.get_executor(), [self = shared_from_this()] { self->wake.cancel(); });
        return Put::Queued;
    }

    // A put whose full queue closes the receiver (announcements).
    void putOrClose(std::shared_ptr<const std::string> message) {
        if (put(std::move(message)) == Put::Full) close();
    }

    // Closes the network connection at once, without a close frame. Safe
    // from any thread; the connection's own tasks then end it.
    void close() {
        asio::post(ws.get_executor(), [self = shared_from_this()] { self->closeNow(); });
    }

    // On the connection's strand.
    void closeNow() {
        {
            std::lock_guard lock(qmu);
            closed = true;
        }
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
        wake.cancel();
        watchdogTimer.cancel();
        if (expireTimer) expireTimer->cancel();
    }

    bool isClosed() {
        std::lock_guard lock(qmu);
        return closed;
    }

    // The writer's next message, or nullptr after marking itself waiting.
    std::shared_ptr<const std::string> popOrWait(bool& isClosed) {
        std::lock_guard lock(qmu);
        isClosed = closed;
        if (closed) return nullptr;
        if (!queue.empty()) {
            auto m = std::move(queue.front());
            queue.pop_front();
            return m;
        }
        writerWaiting = true;
        return nullptr;
    }

    void doneWaiting() {
        std::lock_guard lock(qmu);
        writerWaiting = false;
    }

private:
    std::mutex qmu;
    std::deque<std::shared_ptr<const std::string>> queue;
    std::size_t capacity;
    bool writerWaiting = false;
    bool closed = false;
};

namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Each message's parsed JSON lives in this per-thread buffer and is dropped
// with the message: handling a message never awaits, so one buffer per
// network thread is enough.
thread_local unsigned char messageArena[8192];

bool loginStillValid(const Client& c) {
    auto nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count();
    return nowNs < c.loginExpiresNs;
}
bool isWebId(std::string_view id) { return startsWith(id, kWebClientPrefix) || startsWith(id, kWebSharePrefix); }

std::shared_ptr<const std::string> serverMessage(std::string_view type, std::string_view to, boost::json::value data) {
    SignalMessage m{std::string(type), "server", std::string(to), std::move(data)};
    return std::make_shared<const std::string>(serialize(m));
}

// The same server message for many receivers, differing only in "to": the
// payload is serialised once, each copy costs one concatenation.
class Announcement {
public:
    Announcement(std::string_view type, const boost::json::value& data)
        : head_("{\"type\":" + json::write(boost::json::string(type)) + ",\"from\":\"server\",\"to\":"),
          tail_(",\"data\":" + json::write(data) + "}") {}
    std::shared_ptr<const std::string> to(std::string_view id) const {
        return std::make_shared<const std::string>(head_ + json::write(boost::json::string(id)) + tail_);
    }

private:
    std::string head_, tail_;
};

boost::json::object deviceInfo(const Client& device) {
    boost::json::object o;
    o["id"] = device.id;
    o["ip"] = device.ip;
    return o;
}

// True when a comma-separated header value holds the token (any case).
bool headerHasToken(const http::Request& req, http::field f, std::string_view token) {
    for (auto it = req.find(f); it != req.end() && it->name() == f; ++it) {
        std::string_view v(it->value().data(), it->value().size());
        while (!v.empty()) {
            size_t comma = v.find(',');
            auto item = v.substr(0, comma);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
            if (beast::iequals(item, token)) return true;
            if (comma == std::string_view::npos) break;
            v = v.substr(comma + 1);
        }
    }
    return false;
}

bool validKey(std::string_view key) {
    // base64 of 16 bytes: 22 characters and "==".
    if (key.size() != 24 || !key.ends_with("==")) return false;
    for (char c : key.substr(0, 22))
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) return false;
    return true;
}

bhttp::message_generator upgradeError(const http::Request& req, http::status s) {
    auto res = http::makeResponse(req, s);
    res.set("Sec-Websocket-Version", "13");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::string(http::statusText(s)) + "\n";
    res.prepare_payload();
    return res;
}

std::string closeErrorText(const websocket::close_reason& r) {
    std::string names;
    switch (r.code) {
        case 1000: names = " (normal)"; break;
        case 1001: names = " (going away)"; break;
        case 1002: names = " (protocol error)"; break;
        case 1003: names = " (unsupported data)"; break;
        case 1005: names = " (no status)"; break;
        case 1006: names = " (abnormal closure)"; break;
        case 1007: names = " (invalid payload data)"; break;
        case 1008: names = " (policy violation)"; break;
        case 1009: names = " (message too big)"; break;
        case 1010: names = " (mandatory extension missing)"; break;
        case 1011: names = " (internal server error)"; break;
        case 1015: names = " (TLS handshake error)"; break;
        default: break;
    }
    std::string text = "websocket: close " + std::to_string(r.code) + names;
    if (!r.reason.empty()) text += ": " + std::string(r.reason.data(), r.reason.size());
    return text;
}

}  // namespace

SignalingServer::SignalingServer(HubOptions options) : options_(options) {}
SignalingServer::~SignalingServer() = default;

http::Handler SignalingServer::handler() {
    std::weak_ptr<SignalingServer> weak = shared_from_this();
    return [weak](http::Exchange& ex) -> asio::awaitable<http::Reply> {
        auto self = weak.lock();
        if (!self) co_return http::plainError(ex.req, http::status::service_unavailable, "Service Unavailable");
        co_return co_await self->HandleWebSocket(ex);
    };
}

asio::awaitable<http::Reply> SignalingServer::HandleWebSocket(http::Exchange& ex) {
    const auto& req = ex.req;
    std::string accessToken = api::Bearer(req);
    if (accessToken.empty()) accessToken = ex.query("access_token");
    std::string shareToken = ex.query("share_token");
    if (shareToken.empty()) shareToken = ex.query("batch_share_token");

    std::string role;
    std::int64_t adminExpiresAt = 0;
    std::optional<api::ShareTokenData> grant;
    std::optional<Clock::time_point> expiry;
    if (!shareToken.empty()) {
        auto r = api::RequestShare(ex);
        if (!r.ok) co_return http::plainError(req, http::status::unauthorized, "Unauthorized");
        role = "share";
        grant = std::move(r.grant);
        expiry = grant->expireSteady;
    } else if (api::ValidDeviceCredential(ex.header("X-ORX-Device-Key"))) {
        role = "device";
    } else {
        auto claims = api::ValidateToken(accessToken);
        if (!claims) co_return http::plainError(req, http::status::unauthorized, "Unauthorized");
        role = "admin";
        adminExpiresAt = *claims->ExpiresAt;
        auto exp = std::chrono::system_clock::time_point(std::chrono::seconds(*claims->ExpiresAt));
        expiry = Clock::now() + (exp - std::chrono::system_clock::now());
    }

    // The handshake checks, in the order browsers and agents expect their
    // answers.
    if (!headerHasToken(req, http::field::connection, "upgrade") ||
        !headerHasToken(req, http::field::upgrade, "websocket"))
        co_return upgradeError(req, http::status::bad_request);
    if (req.method() != http::verb::get) co_return upgradeError(req, http::status::method_not_allowed);
    if (!headerHasToken(req, http::field::sec_websocket_version, "13")) co_return upgradeError(req, http::status::bad_request);
    if (!http::checkOrigin(req)) co_return upgradeError(req, http::status::forbidden);
    if (!validKey(ex.header("Sec-WebSocket-Key"))) co_return upgradeError(req, http::status::bad_request);

    auto c = std::make_shared<Client>(std::move(**ex.stream), options_);
    ex.stream->reset();  // the connection is the hub's now
    c->role = role;
    c->loginExpiresNs = adminExpiresAt * 1'000'000'000;
    c->expiry = expiry;
    if (grant) {
        c->sharedClient = grant->ClientId;
        c->sharedDevices = grant->Devices;
        c->shareToken = shareToken;
    }
    std::string forwarded = ex.header("X-Forwarded-For");
    if (!forwarded.empty()) {
        c->ip = forwarded;
    } else {
        auto addr = ex.remote.address();
        if (addr.is_v6() && addr.to_v6().is_v4_mapped())
            addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
        c->ip = addr.to_string();
    }

    c->ws.set_option(websocket::stream_base::timeout{beast::websocket::stream_base::none(),
                                                     beast::websocket::stream_base::none(), false});
    c->ws.read_message_max(options_.readLimit);
    auto [ec] = co_await c->ws.async_accept(req, tuple);
    if (ec) co_return std::nullopt;

    auto self = shared_from_this();
    if (c->expiry) {
        c->expireTimer = std::make_unique<asio::steady_timer>(c->ws.get_executor(), *c->expiry);
        c->expireTimer->async_wait([c](boost::system::error_code e) {
            if (e) return;
            if (!c->shareToken.empty()) api::RevokeShare(c->shareToken);
            c->closeNow();
        });
    }
    c->readDeadline = Clock::now() + options_.readTimeout;
    asio::co_spawn(c->ws.get_executor(), writePump(c), asio::detached);
    asio::co_spawn(c->ws.get_executor(), watchdog(c), asio::detached);
    asio::co_spawn(c->ws.get_executor(), readPump(c), asio::detached);
    co_return std::nullopt;
}

asio::awaitable<void> SignalingServer::watchdog(std::shared_ptr<Client> c) {
    auto self = shared_from_this();
    // The watchdog wakes at least once per write time-out. A write that
    // starts while it sleeps has a deadline no earlier than that wake, so
    // starting a write never has to touch this timer: touching it on every
    // write cost more than the rest of routing and, when many connections
    // write at once, stalled the network thread in bursts.
    for (;;) {
        auto due = c->writing ? c->writeDeadline : Clock::now() + options_.writeTimeout;
        if (c->readDeadline < due) due = c->readDeadline;
        c->watchdogTimer.expires_at(due);
        co_await c->watchdogTimer.async_wait(tuple);  // a cancel only asks to recompute
        if (c->isClosed()) co_return;
        auto now = Clock::now();
        if (now >= c->readDeadline || (c->writing && now >= c->writeDeadline)) {
            c->closeNow();
            co_return;
        }
    }
}

asio::awaitable<void> SignalingServer::writePump(std::shared_ptr<Client> c) {
    auto self = shared_from_this();
    auto nextPing = Clock::now() + options_.pingPeriod;
    auto startWrite = [&] {
        c->writing = true;
        c->writeDeadline = Clock::now() + options_.writeTimeout;
    };
    for (;;) {
        if (Clock::now() >= nextPing) {
            startWrite();
            auto [ec] = co_await c->ws.async_ping({}, tuple);
            c->writing = false;
            if (ec) break;
            nextPing = Clock::now() + options_.pingPeriod;
            continue;
        }
        bool closed = false;
        auto message = c->popOrWait(closed);
        if (closed) break;
        if (message) {
            startWrite();
            c->ws.text(true);
            auto [ec, n] = co_await c->ws.async_write(asio::buffer(*message), tuple);
            c->writing = false;
            if (ec) break;
            continue;
        }
        c->wake.expires_at(nextPing);
        co_await c->wake.async_wait(tuple);
        c->doneWaiting();
    }
    c->closeNow();
}

asio::awaitable<void> SignalingServer::readPump(std::shared_ptr<Client> c) {
    auto self = shared_from_this();
    auto readTimeout = options_.readTimeout;
    c->ws.control_callback([weak = std::weak_ptr<Client>(c), readTimeout](websocket::frame_type kind, beast::string_view) {
        if (kind != websocket::frame_type::pong) return;
        if (auto cl = weak.lock()) cl->readDeadline = Clock::now() + readTimeout;
    });
    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        auto [ec, n] = co_await c->ws.async_read(buffer, tuple);
        if (ec) {
            if (ec == websocket::error::closed) {
                auto reason = c->ws.reason();
                if (reason.code != 1001 && reason.code != 1006) log::line("客户端异常断开: " + closeErrorText(reason));
            }
            break;
        }
        std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
        boost::json::monotonic_resource arena(messageArena, sizeof messageArena);
        auto parsed = parseSignalMessage(text, boost::json::storage_ptr(&arena));
        if (!parsed) {
            log::line("无效的 JSON 消息格式: " + parsed.error().message);
            continue;
        }
        SignalMessage& m = *parsed;
        if (c->role == "admin" && !loginStillValid(*c)) break;
        if (!c->shareToken.empty()) {
            if (!api::CheckToken(c->shareToken)) break;
            if (!m.To.empty() && !c->allowsDevice(m.To)) continue;
        }
        if (m.Type == "offer" || m.Type == "answer" || m.Type == "candidate") {
            routeAuthorized(c, std::move(m));
        } else if (m.Type == "register") {
            registerClient(c, m);
            if (c->isClosed()) break;
        } else if (m.Type == "get_ios_clients") {
            if (!c->id.empty() && c->role != "device") answerDeviceList(c);
        }
    }
    endConnection(c);
}

void SignalingServer::endConnection(const std::shared_ptr<Client>& c) {
    if (c->expireTimer) c->expireTimer->cancel();
    removeClient(c);
    c->closeNow();
}

void SignalingServer::registerClient(const std::shared_ptr<Client>& c, const SignalMessage& m) {
    const std::string& from = m.From;
    if (!c->id.empty() && from != c->id) {
        log::f("客户端已注册为 {}，忽略新的注册请求 {}", c->id, from);
        return;
    }
    bool allowed = c->role == "device" ? startsWith(from, kDevicePrefix) : isWebId(from);
    if (!allowed || from.size() > 200) {
        c->closeNow();
        return;
    }
    c->id = from;
    addClient(c);
    log::f("客户端已注册: {} (当前在线总数: {})", c->id, countClients());
}

void SignalingServer::addClient(const std::shared_ptr<Client>& c) {
    std::unique_lock lock(mutex);
    if (!c->shareToken.empty()) {
        auto g = api::lookupGrant(c->shareToken);
        if (!g || !(g->expireSteady > Clock::now())) {
            c->close();
            return;
        }
    }
    auto it = clients.find(c->id);
    if (it != clients.end()) {
        // The first holder keeps its identifier.
        if (it->second != c) c->close();
        return;
    }
    clients.emplace(c->id, c);
    if (startsWith(c->id, kDevicePrefix)) notifyWebClientsLocked("ios_client_connected", *c);
}

void SignalingServer::removeClient(const std::shared_ptr<Client>& c) {
    std::unique_lock lock(mutex);
    if (c->id.empty()) return;
    auto it = clients.find(c->id);
    if (it == clients.end() || it->second != c) return;
    const std::string id = c->id;
    clients.erase(it);
    sessions.erase(id);
    for (auto& [web, devices] : sessions) devices.erase(id);
    if (startsWith(id, kDevicePrefix)) notifyWebClientsLocked("ios_client_disconnected", *c);
    log::f("客户端已断开: {} (当前在线总数: {})", id, clients.size());
    if (isWebId(id)) {
        boost::json::object data;
        data["peerId"] = id;
        auto message = serverMessage("peer_disconnected", "", std::move(data));
        for (auto& [other, client] : clients)
            if (startsWith(other, kDevicePrefix)) client->putOrClose(message);
    }
}

void SignalingServer::notifyWebClientsLocked(std::string_view type, const Client& device) {
    Announcement announcement(type, deviceInfo(device));
    for (auto& [id, client] : clients) {
        if (!isWebId(id) || !client->allowsDevice(device.id)) continue;
        // When many connections end together (a console's network drops,
        // the station stops), most receivers are already closed: their
        // copy is never built.
        if (client->isClosed()) continue;
        client->putOrClose(announcement.to(id));
    }
}

void SignalingServer::routeAuthorized(const std::shared_ptr<Client>& sender, SignalMessage m) {
    std::unique_lock lock(mutex);
    if (sender->id.empty()) return;
    auto self = clients.find(sender->id);
    if (self == clients.end() || self->second != sender) return;
    if (m.Type != "offer" && m.Type != "answer" && m.Type != "candidate") return;
    auto target = clients.find(m.To);
    if (m.To.empty() || target == clients.end()) return;
    const bool targetIsDevice = target->second->role == "device";

    if (sender->role == "device") {
        if (m.Type == "offer" || targetIsDevice) return;
        auto s = sessions.find(m.To);
        if (s == sessions.end() || !s->second.count(sender->id)) return;
    } else if (sender->role == "admin" || sender->role == "share") {
        if (!targetIsDevice || m.Type == "answer") return;
        if (!sender->allowsDevice(m.To)) return;
        if (m.Type == "offer") {
            sessions[sender->id].insert(m.To);
        } else {
            auto s = sessions.find(sender->id);
            if (s == sessions.end() || !s->second.count(m.To)) return;
        }
    } else {
        return;
    }
    m.From = sender->id;
    // A full queue loses the message; nobody is told.
    target->second->put(std::make_shared<const std::string>(serialize(m)));
}

void SignalingServer::answerDeviceList(const std::shared_ptr<Client>& asker) {
    boost::json::array list;
    {
        std::shared_lock lock(mutex);
        for (auto& [id, client] : clients)
            if (startsWith(id, kDevicePrefix) && asker->allowsDevice(id)) list.push_back(deviceInfo(*client));
    }
    boost::json::object data;
    data["clients"] = list.empty() ? boost::json::value(nullptr) : boost::json::value(std::move(list));
    if (asker->put(serverMessage("ios_clients_list", asker->id, std::move(data))) != Client::Put::Queued) asker->closeNow();
}

std::size_t SignalingServer::countClients() {
    std::shared_lock lock(mutex);
    return clients.size();
}

void SignalingServer::RevokeShare(const std::string& token) {
    std::vector<std::shared_ptr<Client>> viewers;
    {
        std::shared_lock lock(mutex);
        for (auto& [id, client] : clients)
            if (client->shareToken == token) viewers.push_back(client);
    }
    for (auto& v : viewers) {
        removeClient(v);
        v->close();
    }
}

void SignalingServer::closeAll() {
    struct Barrier {
        std::mutex mu;
        std::condition_variable cv;
        std::size_t left = 0;
    };
    auto barrier = std::make_shared<Barrier>();
    {
        std::shared_lock lock(mutex);
        barrier->left = clients.size();
        for (auto& [id, client] : clients) {
            asio::post(client->ws.get_executor(), [client, barrier] {
                client->closeNow();
                std::lock_guard l(barrier->mu);
                if (--barrier->left == 0) barrier->cv.notify_all();
            });
        }
    }
    std::unique_lock l(barrier->mu);
    barrier->cv.wait_for(l, std::chrono::seconds(2), [&] { return barrier->left == 0; });
}

}  // namespace orx::signaling
