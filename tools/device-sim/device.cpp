// One simulated phone: its signalling connection to the hub, its sessions,
// its scripts and its power state.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>

#include "sim.hpp"
#include "util/json.hpp"

namespace orx::sim {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// One signalling connection. Callbacks check that the link is still the
// device's current one before acting.
struct Device::Link : std::enable_shared_from_this<Link> {
    // Both the resolver and the WebSocket stream are bound to the device's io_context, so every
    // handler of this link runs on the same thread as the rest of the device.
    explicit Link(asio::io_context& io) : resolver(io), ws(io) {}
    tcp::resolver resolver;
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    // Serialized messages waiting to be sent; the front entry is the one being written, and only
    // one write is in flight at a time.
    std::deque<std::string> outbox;
    // Set only after the WebSocket handshake succeeds; signal() drops messages until then.
    bool open = false;
    // Once set, every pending handler of this link returns without acting, including those that
    // complete with an abort error after shut().
    bool ended = false;
    std::string host;
    // Compared against the drop time to decide whether the reconnect backoff starts over.
    std::chrono::steady_clock::time_point openedAt;

    // ended is set before closing so handlers woken by the close see it; closing the lowest-layer
    // socket aborts any pending connect, handshake, read or write, and cancelling the resolver
    // aborts a pending resolve.
    void shut() {
        ended = true;
        beast::error_code ec;
        beast::get_lowest_layer(ws).socket().close(ec);
        resolver.cancel();
    }
};

// The screen seed comes from the device index, e.g. index 2 gives 2*47+11 = 105; the sandbox is a
// per-clientId directory under sandboxRoot; the backoff starts at o.reconnectMs.
Device::Device(asio::io_context& io, const Options& o, Identity id, Observer& obs, std::shared_ptr<Confinement> confinement)
    : io_(io),
      o_(o),
      id_(std::move(id)),
      obs_(obs),
      screen_(id_.name, o.screenWidth, o.screenHeight, o.videoWidth, o.videoHeight, static_cast<std::uint32_t>(id_.index * 47 + 11)),
      sandbox_(o.sandboxRoot / id_.clientId),
      confinement_(std::move(confinement)),
      station_(o.station),
      reconnectTimer_(io),
      backoffMs_(o.reconnectMs),
      scriptTimer_(io),
      awayTimer_(io) {}

Device::~Device() = default;

// Records nothing when the observer is disabled; "peer" is added only when non-empty, and every
// record is filed under this device's clientId.
void Device::observe(std::string_view peer, bj::object fields) {
    if (!obs_.enabled()) return;
    if (!peer.empty()) fields["peer"] = peer;
    obs_.record(id_.clientId, std::move(fields));
}

// Without a known station nothing happens here; a station given later through useStation starts
// the connection.
void Device::start() {
    if (station_) connect();
}

// stopped_ is set first so that timer handlers and connect() that run afterwards bail out; the
// sessions are closed before the link is shut.
void Device::stop() {
    stopped_ = true;
    reconnectTimer_.cancel();
    scriptTimer_.cancel();
    awayTimer_.cancel();
    closeSessions();
    if (link_) link_->shut();
    link_.reset();
}

void Device::useStation(const StationSettings& s) {
    // Computed before station_ is overwritten, so it compares the old station with the new one.
    bool same = station_ && station_->host == s.host && station_->port == s.port;
    station_ = s;
    // The new station is stored and recorded even while stopped or away; after a power cycle,
    // connect() uses whatever station_ holds then.
    observe("", {{"event", "station"}, {"host", s.host}, {"port", s.port}});
    if (stopped_ || away_) return;
    // A link that is still connecting also counts, so a repeated announcement of the same host and
    // port does not restart it.
    if (same && link_) return;   // already connected there
    if (link_) {
        link_->shut();
        link_.reset();
        closeSessions();
    }
    // A pending reconnect is cancelled and the backoff reset so the new station is tried at once
    // rather than after the old delay.
    reconnectTimer_.cancel();
    backoffMs_ = o_.reconnectMs;
    connect();
}

void Device::scheduleReconnect() {
    if (stopped_ || away_) return;
    // The wait uses the value before doubling: with reconnectMs 1000 the delays are 1000, 2000,
    // 4000, 8000, 16000, then 30000 each time.
    reconnectTimer_.expires_after(std::chrono::milliseconds(backoffMs_));
    backoffMs_ = std::min(backoffMs_ * 2, 30000);
    reconnectTimer_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
        auto self = w.lock();
        // A link created in the meantime, e.g. by useStation, makes the timer do nothing; the weak
        // pointer keeps a pending timer from holding the device alive.
        if (ec || !self || self->stopped_ || self->away_ || self->link_) return;
        self->connect();
    });
}

void Device::connect() {
    if (stopped_ || away_ || !station_ || link_) return;
    auto link = std::make_shared<Link>(io_);
    // link_ is set before any I/O, so a second connect() or a reconnect timer sees a connection in
    // progress and returns.
    link_ = link;
    link->host = station_->host + ":" + std::to_string(station_->port);
    auto w = weak_from_this();
    // The shared failure path of every stage. A stale link is still shut, but only the current one
    // clears link_, is reported and schedules a reconnect.
    auto ended = [this, w, link](std::string_view why, const beast::error_code& ec) {
        auto self = w.lock();
        if (!self || link->ended) return;
        link->shut();
        if (link_ != link) return;
        link_.reset();
        observe("", {{"event", "disconnected"}, {"reason", std::string(why) + ": " + ec.message()}});
        // The backoff starts over only after a connection that stayed open more than 10 seconds;
        // e.g. a drop 3 seconds after the handshake keeps the doubled delay.
        if (link->open && std::chrono::steady_clock::now() - link->openedAt > std::chrono::seconds(10)) backoffMs_ = o_.reconnectMs;
        scheduleReconnect();
    };
    link->resolver.async_resolve(station_->host, std::to_string(station_->port),
        [this, w, link, ended](beast::error_code ec, tcp::resolver::results_type results) {
            // Each stage first checks that the device still exists and that stop, useStation or
            // powerCycle has not shut this link.
            if (!w.lock() || link->ended) return;
            if (ec) return ended("resolve", ec);
            // The tcp_stream deadline bounds the TCP connect to 10 seconds; it is removed after
            // connecting because the WebSocket timeout option takes over.
            beast::get_lowest_layer(link->ws).expires_after(std::chrono::seconds(10));
            beast::get_lowest_layer(link->ws).async_connect(results, [this, w, link, ended](beast::error_code ec, const tcp::endpoint&) {
                if (!w.lock() || link->ended) return;
                if (ec) return ended("connect", ec);
                beast::get_lowest_layer(link->ws).expires_never();
                // The hub's own keep-alive pings are answered by Beast while a read is pending.
                link->ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(10), websocket::stream_base::none(), false});
                // The key is copied into the decorator, which is applied to the handshake request
                // sent just below.
                std::string key = o_.deviceKey;
                link->ws.set_option(websocket::stream_base::decorator([key](websocket::request_type& req) {
                    req.set("X-ORX-Device-Key", key);
                    req.set(beast::http::field::user_agent, "orx-device-sim");
                }));
                // Offers are relayed whole in one message; allow far more than the hub's 64 KiB.
                link->ws.read_message_max(4 << 20);
                link->ws.async_handshake(link->host, "/ws", [this, w, link, ended](beast::error_code ec) {
                    if (!w.lock() || link->ended) return;
                    if (ec) return ended("handshake", ec);
                    link->open = true;
                    link->openedAt = std::chrono::steady_clock::now();
                    observe("", {{"event", "connected"}, {"station", link->host}});
                    // Registration is the first message; open is already true, so signal() accepts
                    // it.
                    signal({{"type", "register"}, {"from", id_.clientId}});
                    // Read loop.
                    auto readNext = std::make_shared<std::function<void()>>();
                    *readNext = [this, w, link, ended, readNext]() {
                        link->ws.async_read(link->buffer, [this, w, link, ended, readNext](beast::error_code ec, std::size_t) {
                            if (!w.lock() || link->ended) {
                                *readNext = nullptr;
                                return;
                            }
                            if (ec) {
                                *readNext = nullptr;
                                return ended("read", ec);
                            }
                            // Each read delivers one whole message; the buffer is emptied so the
                            // next read starts clean.
                            std::string text = beast::buffers_to_string(link->buffer.data());
                            link->buffer.consume(link->buffer.size());
                            onSignal(text);
                            // Handling the message can end this link, so the next read is started
                            // only if it is still live.
                            if (!link->ended) (*readNext)();
                        });
                    };
                    (*readNext)();
                });
            });
        });
}

void Device::signal(bj::object message) {
    // A copy of link_ is taken so the write loop keeps this link alive even if link_ is replaced.
    // Without an open link the message is dropped.
    auto link = link_;
    if (!link || !link->open || link->ended) return;
    link->outbox.push_back(json::write(message));
    // When the queue already held a message, a write loop is running and will send this one,
    // keeping a single write in flight on the WebSocket.
    if (link->outbox.size() > 1) return;
    auto writeNext = std::make_shared<std::function<void()>>();
    *writeNext = [link, writeNext]() {
        // Every message goes out as a text frame.
        link->ws.text(true);
        link->ws.async_write(asio::buffer(link->outbox.front()), [link, writeNext](beast::error_code ec, std::size_t) {
            // On a write error or an ended link the whole queue is discarded; nothing is retried.
            if (ec || link->ended) {
                link->outbox.clear();
                *writeNext = nullptr;
                return;
            }
            link->outbox.pop_front();
            if (link->outbox.empty()) *writeNext = nullptr;
            else (*writeNext)();
        });
    };
    (*writeNext)();
}

void Device::onSignal(const std::string& text) {
    // Anything that is not a JSON object is logged with at most its first 200 characters and
    // ignored.
    auto parsed = json::parseDocument(text);
    if (!parsed || !parsed->is_object()) {
        observe("", {{"event", "bad_signal"}, {"text", text.substr(0, 200)}});
        return;
    }
    auto& m = parsed->as_object();
    // Returns an empty string for a missing or non-string field, so absent "type" or "from" simply
    // matches no branch.
    auto str = [&](const bj::object& o, std::string_view k) -> std::string {
        auto* v = o.if_contains(k);
        return v && v->is_string() ? std::string(v->as_string()) : std::string();
    };
    std::string type = str(m, "type"), from = str(m, "from");
    const bj::value* data = m.if_contains("data");
    if (type == "offer") {
        observe(from, {{"event", "offer"}});
        // The offer is still logged, but under this misbehaviour no session is created or
        // answered.
        if (misbehaves("no-answer")) return;
        if (from.empty() || !data || !data->is_object()) return;
        std::string sdp = str(data->as_object(), "sdp");
        // The old session leaves the map before it is closed; sessionEnded compares pointers, so a
        // late call from the old session cannot remove the new one.
        if (auto it = sessions_.find(from); it != sessions_.end()) {
            auto old = it->second;
            sessions_.erase(it);
            old->close("replaced by a new offer");
        }
        auto s = std::make_shared<Session>(shared_from_this(), from);
        sessions_[from] = s;
        // The session is already in the map when start runs; on failure it is closed with the
        // error message as the reason.
        if (auto ok = s->start(sdp); !ok) {
            observe(from, {{"event", "session_failed"}, {"reason", ok.error().message}});
            s->close(ok.error().message);
        }
    } else if (type == "candidate") {
        if (!data || !data->is_object()) return;
        auto it = sessions_.find(from);
        if (it == sessions_.end()) return;
        auto& d = data->as_object();
        std::string cand = str(d, "candidate");
        int mline = 0;
        if (auto* v = d.if_contains("sdpMLineIndex"); v && v->is_number()) mline = static_cast<int>(v->to_number<double>());
        if (!cand.empty()) it->second->addRemoteCandidate(mline, cand);
    } else if (type == "peer_disconnected") {
        // The peer comes from data.peerId, not from "from"; when it is missing the empty key
        // matches nothing, because sessions are only created for a non-empty "from".
        std::string peer = data && data->is_object() ? str(data->as_object(), "peerId") : "";
        auto it = sessions_.find(peer);
        if (it == sessions_.end()) return;
        observe(peer, {{"event", "peer_disconnected"}});
        auto s = it->second;
        sessions_.erase(it);
        s->close("peer_disconnected");
    }
}

// Removes the entry only if it still holds this exact session, so a replaced session ending late
// leaves its successor in place.
void Device::sessionEnded(const std::string& peer, const Session* which) {
    auto it = sessions_.find(peer);
    if (it != sessions_.end() && it->second.get() == which) sessions_.erase(it);
}

Result<std::shared_ptr<VideoFeed>> Device::feed(const VideoFeed::Key& key) {
    // Feeds are held weakly: sessions asking for the same key share one live feed, and it ends
    // when the last session lets it go.
    if (auto it = feeds_.find(key); it != feeds_.end())
        if (auto f = it->second.lock()) return f;
    // Expired entries are pruned only when a new feed is about to be started.
    std::erase_if(feeds_, [](auto& kv) { return kv.second.expired(); });
    auto f = VideoFeed::start(io_, screen_, key);
    if (!f) return f;
    feeds_[key] = *f;
    // clarityTenths is logged as a fraction, e.g. 7 becomes 0.7.
    observe("", {{"event", "video_feed"}, {"codec", key.codec}, {"fps", key.fps}, {"clarity", key.clarityTenths / 10.0}});
    return f;
}

void Device::closeSessions() {
    // The map is moved out before closing so that calls back into sessionEnded find it empty and
    // cannot invalidate this loop; clear() puts the moved-from map into a known empty state.
    auto all = std::move(sessions_);
    sessions_.clear();
    for (auto& [peer, s] : all) s->close("device went away");
}

bj::object Device::deviceInfo() const {
    return {
        {"uuid", id_.uuid},
        {"deviceName", id_.name},
        {"deviceGroup", o_.group},
        {"osVersion", o_.osVersion},
        {"deviceModel", o_.model},
        {"screenWidth", o_.screenWidth},
        {"screenHeight", o_.screenHeight},
        {"orxVersion", o_.agentVersion},
        {"simulated", true},
    };
}

void Device::rename(std::string name) {
    id_.name = std::move(name);
    screen_.setName(id_.name);
    // The console merges a repeated device info like the first one.
    for (auto& [peer, s] : sessions_)
        if (s->channelOpen()) s->send(deviceInfo());
}

// Sessions without an open channel silently miss the message.
void Device::broadcast(const bj::object& message) {
    for (auto& [peer, s] : sessions_)
        if (s->channelOpen()) s->send(message);
}

void Device::runScript(const bj::object& command) {
    std::string name;
    bool isFolder = false;
    if (auto* v = command.if_contains("scriptName"); v && v->is_string()) name = std::string(v->as_string());
    if (auto* v = command.if_contains("isFolder"); v && v->is_bool()) isFolder = v->as_bool();
    // Default of 3 steps; a numeric "loops" is truncated and clamped, e.g. 2.7 gives 2, 0 gives 1,
    // 5000 gives 1000.
    int steps = 3;
    if (auto* ui = command.if_contains("uiData"); ui && ui->is_object())
        if (auto* loops = ui->as_object().if_contains("loops"); loops && loops->is_number())
            steps = std::clamp(static_cast<int>(loops->to_number<double>()), 1, 1000);
    // Without a name the phone runs its selected script: the last one run, else "main.lua".
    if (name.empty()) name = script_ ? script_->name : "main.lua", isFolder = false;
    // E.g. name "demo" with isFolder true gives "lua/demo/main.lua".
    std::string rel = "lua/" + name + (isFolder ? "/main.lua" : "");
    auto where = sandbox_.resolve(std::string(Sandbox::kHome) + "/" + rel);
    std::error_code ec;
    // A path that the sandbox rejects counts as missing; the running script, if any, keeps going.
    if (!where || !fs::is_regular_file(*where, ec)) {
        broadcast({{"type", "message"}, {"message", "脚本不存在: " + name}, {"state", false}});
        return;
    }
    // A running script is stopped without its own stop message, since the start of the new one is
    // announced next.
    if (script_ && script_->steps) stopScript("replaced");
    // The new generation makes any tick still pending from an earlier script see a mismatch and
    // stop.
    script_ = Script{name, 0, steps, ++scriptGeneration_};
    screen_.note("RUN " + name);
    broadcast({{"type", "message"}, {"message", "脚本已启动: " + name}, {"state", true}});
    broadcast({{"type", "script_status"}, {"status", 1}});
    auto tick = std::make_shared<std::function<void()>>();
    *tick = [this, w = weak_from_this(), gen = script_->generation, tick]() {
        scriptTimer_.expires_after(std::chrono::milliseconds(500));
        scriptTimer_.async_wait([this, w, gen, tick](boost::system::error_code ec) {
            auto self = w.lock();
            if (ec || !self || !script_ || script_->generation != gen || !script_->steps) {
                *tick = nullptr;
                return;
            }
            ++script_->step;
            broadcast({{"type", "script_log"}, {"log", script_->name + ": step " + std::to_string(script_->step) + "/" + std::to_string(script_->steps)}});
            // steps = 0 marks the run finished, but script_ is kept so that a later run without a
            // name reuses this name.
            if (script_->step >= script_->steps) {
                script_->steps = 0;
                broadcast({{"type", "script_status"}, {"status", 3}});
                broadcast({{"type", "message"}, {"message", "脚本已结束: " + script_->name}, {"state", true}});
                *tick = nullptr;
                return;
            }
            (*tick)();
        });
    };
    (*tick)();
}

void Device::stopScript(std::string_view reason) {
    // A no-op when no script is running, so a power cycle with nothing running sends nothing.
    if (!script_ || !script_->steps) return;
    script_->steps = 0;
    // steps is cleared before cancelling so the cancelled tick stops whether it sees the error or
    // the cleared steps.
    scriptTimer_.cancel();
    broadcast({{"type", "script_status"}, {"status", 3}});
    // "replaced" suppresses the stop message because runScript announces the new start itself.
    if (reason != "replaced") broadcast({{"type", "message"}, {"message", "脚本已停止: " + script_->name}, {"state", true}});
}

void Device::powerCycle(std::string_view why) {
    observe("", {{"event", "power"}, {"what", why}});
    stopScript("power");
    // While away_ is set, connect, scheduleReconnect and useStation do not reconnect.
    away_ = true;
    reconnectTimer_.cancel();
    // Let the last messages leave before the connection drops.
    awayTimer_.expires_after(std::chrono::milliseconds(200));
    awayTimer_.async_wait([this, w = weak_from_this()](boost::system::error_code ec) {
        auto self = w.lock();
        if (ec || !self) return;
        closeSessions();
        if (link_) link_->shut();
        link_.reset();
        // The simulated reboot lasts rebootMs after the link is dropped.
        awayTimer_.expires_after(std::chrono::milliseconds(o_.rebootMs));
        awayTimer_.async_wait([this, w](boost::system::error_code ec) {
            auto self = w.lock();
            if (ec || !self) return;
            away_ = false;
            screen_.setLocked(false);
            observe("", {{"event", "power"}, {"what", "back"}});
            // The backoff is reset and connect() uses the current station_, which may have changed
            // during the reboot.
            backoffMs_ = o_.reconnectMs;
            connect();
        });
    });
}

}  // namespace orx::sim
