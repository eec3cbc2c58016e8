#include "signaling/hub.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>

#include "api/security.hpp"
#include "api/share_grants.hpp"
#include "http/reply.hpp"
#include "http/routes.hpp"
#include "signaling/ws_frame.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace orx::signaling {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using Clock = std::chrono::steady_clock;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Each message's parsed JSON lives in this per-thread buffer and is dropped
// with the message: handling a message never awaits, so one buffer per
// network thread is enough.
thread_local unsigned char messageArena[8192];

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

std::string closeErrorText(std::uint16_t code, std::string_view reason) {
    std::string names;
    switch (code) {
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
    std::string text = "websocket: close " + std::to_string(code) + names;
    if (!reason.empty()) text += ": " + std::string(reason);
    return text;
}

}  // namespace

using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<asio::ip::tcp, Strand>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Strand>;

// One accepted WebSocket connection after its handshake. Its life is a chain
// of short steps on its own strand: `readPump` → `onRead` → `consumeFrames` for
// the peer's frames, `writePump` → `waitForRoom` for the queue, `armWatchdog` →
// `onWatchdog` for pings and deadlines. Fields fixed at the handshake are
// read from any thread; `id` is written on the strand before the connection
// enters `clients` and is read elsewhere only under the hub lock. `put` and
// `close` may be called from any thread; everything else runs on the strand.
class Client : public std::enable_shared_from_this<Client> {
public:
    Client(std::shared_ptr<SignalingServer> hub, Socket socket, const HubOptions& o)
        : hub_(std::move(hub)), options_(o), socket_(std::move(socket)), watchdog_(socket_.get_executor()) {}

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
    std::unique_ptr<Timer> expireTimer;  // share or login expiry

    Strand strand() { return socket_.get_executor(); }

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

    // On the strand: starts reading and the watchdog.
    void start() {
        const auto now = Clock::now();
        readDeadline_ = now + options_.readTimeout;
        nextPing_ = now + options_.pingPeriod;
        boost::system::error_code ignored;
        socket_.non_blocking(true, ignored);  // sends are tried at once, never wait on the thread
        armWatchdog();
        readPump();
    }

    enum class Put { Queued, Full, Closed };

    // Non-blocking put of one serialised message; each becomes one
    // WebSocket message.
    Put put(std::shared_ptr<const std::string> message) {
        bool kick;
        {
            std::lock_guard lock(qmu_);
            if (closed_) return Put::Closed;
            if (queue_.size() >= options_.queueCapacity) return Put::Full;
            queue_.push_back(std::move(message));
            kick = !writeScheduled_;
            writeScheduled_ = true;
        }
        if (kick) asio::post(strand(), [self = shared_from_this()] { self->writePump(); });
        return Put::Queued;
    }

    // A put whose full queue closes the receiver (announcements).
    void putOrClose(std::shared_ptr<const std::string> message) {
        if (put(std::move(message)) == Put::Full) close();
    }

    // Closes the network connection at once, without a close frame. Safe
    // from any thread; the reading step then ends the connection.
    void close() {
        asio::post(strand(), [self = shared_from_this()] { self->closeNow(); });
    }

    // On the strand.
    void closeNow() {
        refusePuts();
        if (socketClosed_) return;
        socketClosed_ = true;
        boost::system::error_code ignored;
        socket_.close(ignored);
        watchdog_.cancel();
        if (expireTimer) expireTimer->cancel();
    }

    // True once the connection takes no more messages (closed, or closing
    // with a close frame).
    bool isClosed() {
        std::lock_guard lock(qmu_);
        return closed_;
    }

private:
    // Most messages are a few hundred bytes; the buffer grows for a larger
    // one (up to the read limit) and shrinks back once it is read.
    static constexpr std::size_t kReadBufferSize = 2048;
    static constexpr std::size_t kKeptReadBuffer = 16384;
    // Messages gathered into one write: two buffers each, within the 64
    // buffers one send takes.
    static constexpr std::size_t kBatch = 30;

    void refusePuts() {
        std::lock_guard lock(qmu_);
        closed_ = true;
        queue_.clear();
    }

    // --- reading -----------------------------------------------------------

    void readPump() {
        if (!rbuf_) {
            rcap_ = kReadBufferSize;
            rbuf_ = std::make_unique<std::uint8_t[]>(rcap_);
        }
        socket_.async_read_some(asio::buffer(rbuf_.get() + rend_, rcap_ - rend_),
                                [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                                    self->onRead(ec, n);
                                });
    }

    void onRead(boost::system::error_code ec, std::size_t n) {
        if (ec || socketClosed_) {
            end();
            return;
        }
        rend_ += n;
        if (closing_) {
            rbeg_ = rend_ = 0;  // after a close frame only the end of the stream matters
        } else if (!consumeFrames()) {
            if (!closing_) {
                end();
                return;
            }
        }
        readPump();
    }

    // Handles every whole frame in the buffer. False when the connection is
    // to end (or has started its closing handshake).
    bool consumeFrames() {
        for (;;) {
            const std::size_t avail = rend_ - rbeg_;
            if (avail == 0) {
                rbeg_ = rend_ = 0;
                if (rcap_ > kKeptReadBuffer) {
                    rcap_ = kReadBufferSize;
                    rbuf_ = std::make_unique<std::uint8_t[]>(rcap_);
                }
                return true;
            }
            ws::FrameHeader h;
            auto status = ws::parseClientHeader({rbuf_.get() + rbeg_, avail}, h);
            if (status == ws::HeaderStatus::NeedMore) {
                makeRoom(ws::kMaxClientHeader);
                return true;
            }
            if (status == ws::HeaderStatus::ProtocolError) return fail(1002);
            if (!ws::isControl(h.opcode)) {
                const bool continuation = h.opcode == ws::Opcode::Continuation;
                if (continuation != inMessage_) return fail(1002);
                if (h.payloadSize > options_.readLimit - partial_.size()) return fail(1009);
            }
            const std::size_t total = h.headerSize + static_cast<std::size_t>(h.payloadSize);
            if (avail < total) {
                makeRoom(total);
                return true;
            }
            std::uint8_t* payload = rbuf_.get() + rbeg_ + h.headerSize;
            const auto size = static_cast<std::size_t>(h.payloadSize);
            ws::applyMask(payload, size, h.mask);
            rbeg_ += total;
            std::string_view text(reinterpret_cast<const char*>(payload), size);
            if (!onFrame(h, text)) return false;
        }
    }

    bool onFrame(const ws::FrameHeader& h, std::string_view payload) {
        switch (h.opcode) {
            case ws::Opcode::Ping:
                pendingPong_.assign(payload);
                pongDue_ = true;
                writePump();
                return true;
            case ws::Opcode::Pong:
                readDeadline_ = Clock::now() + options_.readTimeout;
                return true;
            case ws::Opcode::Close: return onClose(payload);
            default: break;
        }
        if (h.fin && !inMessage_) return hub_->handleMessage(shared_from_this(), payload);
        partial_.append(payload);
        inMessage_ = !h.fin;
        if (inMessage_) return true;
        std::string message = std::move(partial_);
        partial_.clear();
        return hub_->handleMessage(shared_from_this(), message);
    }

    // The peer's close frame: answered with its own code, then the stream
    // ends.
    bool onClose(std::string_view payload) {
        std::uint16_t code = 1005;  // no status
        if (payload.size() == 1) return fail(1002);
        if (payload.size() >= 2) {
            code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]));
            if (!ws::validCloseCode(code)) return fail(1002);
        }
        if (code != 1001 && code != 1006) log::line("客户端异常断开: " + closeErrorText(code, payload.size() > 2 ? payload.substr(2) : std::string_view{}));
        beginClosing(code == 1005 ? std::optional<std::uint16_t>{} : code);
        return false;
    }

    // Ends the connection with a close frame carrying `code`.
    bool fail(std::uint16_t code) {
        beginClosing(code);
        return false;
    }

    void beginClosing(std::optional<std::uint16_t> code) {
        if (!ended_) {
            ended_ = true;
            hub_->endConnection(shared_from_this());  // unregisters; the socket stays for the close frame
        }
        closing_ = true;
        closeCode_ = code;
        closeDue_ = true;
        refusePuts();
        rbeg_ = rend_ = 0;
        writePump();
    }

    // Room in the buffer for `need` bytes from the current frame's start.
    void makeRoom(std::size_t need) {
        const std::size_t have = rend_ - rbeg_;
        if (rbeg_ > 0 && rcap_ - rbeg_ < need) {
            std::memmove(rbuf_.get(), rbuf_.get() + rbeg_, have);
            rbeg_ = 0;
            rend_ = have;
        }
        if (rcap_ - rbeg_ < need) {
            std::size_t cap = std::max(need, rcap_ * 2);
            auto bigger = std::make_unique<std::uint8_t[]>(cap);
            std::memcpy(bigger.get(), rbuf_.get() + rbeg_, have);
            rbuf_ = std::move(bigger);
            rcap_ = cap;
            rbeg_ = 0;
            rend_ = have;
        }
    }

    void end() {
        if (!ended_) {
            ended_ = true;
            hub_->endConnection(shared_from_this());
        }
        closeNow();
    }

    // --- writing -----------------------------------------------------------

    void addFrame(ws::Opcode op, std::string_view payload) {
        std::uint8_t* h = headers_.data() + frames_ * ws::kMaxServerHeader;
        std::size_t n = ws::writeServerHeader(op, payload.size(), h);
        wbufs_.emplace_back(h, n);
        if (!payload.empty()) wbufs_.emplace_back(payload.data(), payload.size());
        ++frames_;
    }

    // Writes control frames due and up to kBatch queued messages per send,
    // until the queue is empty. Most sends complete at once; only a send the
    // socket cannot take whole waits, and only then is the write deadline
    // watched.
    void writePump() {
        while (!writing_ && !socketClosed_) {
            bool closeFrame = false;
            if (!gather(closeFrame)) return;
            std::size_t total = 0;
            for (const auto& b : wbufs_) total += b.size();
            boost::system::error_code ec;
            std::size_t sent = socket_.write_some(wbufs_, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                ec = {};
                sent = 0;
            }
            if (ec) {
                closeNow();
                return;
            }
            if (sent < total) {
                waitForRoom(sent, closeFrame);
                return;
            }
            if (!written(closeFrame)) return;
        }
    }

    // Fills wbufs_ with the frames of the next send; false when nothing is due.
    bool gather(bool& closeFrame) {
        wbufs_.clear();
        inflight_.clear();
        frames_ = 0;
        if (closing_) {
            if (!closeDue_) return false;
            closeDue_ = false;
            closeFrame = true;
            closePayload_.clear();
            if (closeCode_) {
                closePayload_.push_back(static_cast<char>(*closeCode_ >> 8));
                closePayload_.push_back(static_cast<char>(*closeCode_ & 0xFF));
            }
            addFrame(ws::Opcode::Close, closePayload_);
            return true;
        }
        if (pongDue_) {
            pongDue_ = false;
            inflightPong_.swap(pendingPong_);
            addFrame(ws::Opcode::Pong, inflightPong_);
        }
        if (pingDue_) {
            pingDue_ = false;
            addFrame(ws::Opcode::Ping, {});
        }
        {
            std::lock_guard lock(qmu_);
            while (!queue_.empty() && inflight_.size() < kBatch) {
                inflight_.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
            if (inflight_.empty() && frames_ == 0) {
                writeScheduled_ = false;
                return false;
            }
        }
        for (const auto& m : inflight_) addFrame(ws::Opcode::Text, *m);
        return true;
    }

    // The socket took only `sent` bytes: the rest goes out when it has room.
    void waitForRoom(std::size_t sent, bool closeFrame) {
        std::size_t i = 0;
        while (i < wbufs_.size() && sent >= wbufs_[i].size()) sent -= wbufs_[i++].size();
        wbufs_.erase(wbufs_.begin(), wbufs_.begin() + static_cast<std::ptrdiff_t>(i));
        if (sent) wbufs_.front() += sent;
        writing_ = true;
        writeDeadline_ = Clock::now() + options_.writeTimeout;
        watchdog_.cancel();  // re-armed with the write deadline
        asio::async_write(socket_, wbufs_, [self = shared_from_this(), closeFrame](boost::system::error_code ec, std::size_t) {
            self->writing_ = false;
            if (ec || self->socketClosed_) {
                self->closeNow();
                return;
            }
            if (self->written(closeFrame)) self->writePump();
        });
    }

    // After a send; false when writing stops here.
    bool written(bool closeFrame) {
        inflight_.clear();
        if (!closeFrame) return true;
        // The close frame is out: the peer answers and ends the stream, or
        // the drain deadline ends the connection.
        boost::system::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        readDeadline_ = Clock::now() + options_.writeTimeout;
        watchdog_.cancel();
        return false;
    }

    // --- watchdog ------------------------------------------------------------

    // Sleeps until the next ping, the read deadline or, while a send waits,
    // its write deadline. A cancel only asks to recompute.
    void armWatchdog() {
        auto due = closing_ ? readDeadline_ : std::min(readDeadline_, nextPing_);
        if (writing_ && writeDeadline_ < due) due = writeDeadline_;
        watchdog_.expires_at(due);
        watchdog_.async_wait([self = shared_from_this()](boost::system::error_code) { self->onWatchdog(); });
    }

    void onWatchdog() {
        if (socketClosed_) return;
        const auto now = Clock::now();
        if (now >= readDeadline_ || (writing_ && now >= writeDeadline_)) {
            closeNow();
            return;
        }
        if (!closing_ && now >= nextPing_) {
            nextPing_ = now + options_.pingPeriod;
            pingDue_ = true;
            writePump();
        }
        armWatchdog();
    }

    std::shared_ptr<SignalingServer> hub_;
    const HubOptions& options_;
    Socket socket_;
    Timer watchdog_;

    // Reading (strand only).
    std::unique_ptr<std::uint8_t[]> rbuf_;
    std::size_t rcap_ = 0, rbeg_ = 0, rend_ = 0;  // unread bytes are [rbeg_, rend_)
    std::string partial_;                          // a fragmented message so far
    bool inMessage_ = false;
    Clock::time_point readDeadline_{};             // moved only by pongs

    // Writing (strand only).
    std::vector<asio::const_buffer> wbufs_;
    std::vector<std::shared_ptr<const std::string>> inflight_;
    std::array<std::uint8_t, (kBatch + 2) * ws::kMaxServerHeader> headers_{};
    std::size_t frames_ = 0;
    std::string pendingPong_, inflightPong_, closePayload_;
    bool pongDue_ = false, pingDue_ = false, closeDue_ = false;
    std::optional<std::uint16_t> closeCode_;
    bool writing_ = false;
    Clock::time_point writeDeadline_{};
    Clock::time_point nextPing_{};

    // Life (strand only).
    bool closing_ = false;       // a close frame is due or sent; frames read are dropped
    bool socketClosed_ = false;
    bool ended_ = false;

    // Shared with other threads, under qmu_.
    std::mutex qmu_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    bool writeScheduled_ = false;  // a writePump is posted or the writer is busy
    bool closed_ = false;
};

namespace {

bool loginStillValid(const Client& c) {
    auto nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count();
    return nowNs < c.loginExpiresNs;
}

boost::json::object deviceInfo(const Client& device) {
    boost::json::object o;
    o["id"] = device.id;
    o["ip"] = device.ip;
    return o;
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

    // Beast answers the handshake; the connection then runs on the hub's own
    // framing, on the socket taken out of the HTTP stream.
    websocket::stream<beast::tcp_stream> handshake(std::move(**ex.stream));
    ex.stream->reset();  // the connection is the hub's now
    handshake.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                         websocket::stream_base::none(), false});
    auto [ec] = co_await handshake.async_accept(req, tuple);
    if (ec) co_return std::nullopt;
    auto& raw = beast::get_lowest_layer(handshake).socket();
    const Strand* strand = raw.get_executor().target<Strand>();
    boost::system::error_code sec;
    auto protocol = raw.local_endpoint(sec).protocol();
    if (!strand || sec) co_return std::nullopt;
    auto fd = raw.release(sec);
    if (sec) co_return std::nullopt;
    Socket socket(*strand);
    socket.assign(protocol, fd, sec);
    if (sec) {
        ::close(fd);
        co_return std::nullopt;
    }

    auto c = std::make_shared<Client>(shared_from_this(), std::move(socket), options_);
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
    if (c->expiry) {
        c->expireTimer = std::make_unique<Timer>(c->strand(), *c->expiry);
        c->expireTimer->async_wait([c](boost::system::error_code e) {
            if (e) return;
            if (!c->shareToken.empty()) api::RevokeShare(c->shareToken);
            c->closeNow();
        });
    }
    asio::post(c->strand(), [c] { c->start(); });
    co_return std::nullopt;
}

bool SignalingServer::handleMessage(const std::shared_ptr<Client>& c, std::string_view text) {
    boost::json::monotonic_resource arena(messageArena, sizeof messageArena);
    auto parsed = parseSignalMessage(text, boost::json::storage_ptr(&arena));
    if (!parsed) {
        log::line("无效的 JSON 消息格式: " + parsed.error().message);
        return true;
    }
    SignalMessage& m = *parsed;
    if (c->role == "admin" && !loginStillValid(*c)) return false;
    if (!c->shareToken.empty()) {
        if (!api::CheckToken(c->shareToken)) return false;
        if (!m.To.empty() && !c->allowsDevice(m.To)) return true;
    }
    if (m.Type == "offer" || m.Type == "answer" || m.Type == "candidate") {
        routeAuthorized(c, std::move(m));
    } else if (m.Type == "register") {
        registerClient(c, m);
        if (c->isClosed()) return false;
    } else if (m.Type == "get_ios_clients") {
        if (!c->id.empty() && c->role != "device") answerDeviceList(c);
    }
    return true;
}

// On the connection's strand, once: unregisters it. The socket is the
// connection's to close.
void SignalingServer::endConnection(const std::shared_ptr<Client>& c) {
    if (c->expireTimer) c->expireTimer->cancel();
    removeClient(c);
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
            asio::post(client->strand(), [client, barrier] {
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
