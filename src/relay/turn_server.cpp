/*
 * Runs a STUN/TURN relay on one strand. A UDP socket and a TCP acceptor share one port, and a TLS
 * acceptor is added when a certificate is configured. Sockets, timers and coroutines are created
 * on that strand, which is why the maps of allocations, reservations, used ports and streams carry
 * no lock. Client bytes go to handle(): ChannelData is forwarded to the bound peer, and STUN goes
 * to handleStun, whose authenticated requests create or change an Allocation. Each Allocation has
 * a relay socket drained by relayLoop back through sendToClient. close() and allocationCount()
 * post onto the strand and wait for up to two seconds when called from other threads.
 */
#include "relay/turn_server.hpp"

#include <openssl/hmac.h>
#include <sys/socket.h>
#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <set>
#include <unordered_map>

#include "relay/stun_message.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace orx::relay {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
// Completion token that returns the error code in a tuple instead of throwing, so every loop
// decides for itself whether an error ends it.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kSoftware = "ORX Station relay";

bool forbiddenPeer(const asio::ip::address& address) {
    asio::ip::address a = address;
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (a.is_v4()) {
        auto v4 = a.to_v4();
        auto bits = v4.to_uint();
        return v4.is_loopback() || v4.is_unspecified() || v4.is_multicast() || bits == 0xFFFFFFFFu;
    }
    auto v6 = a.to_v6();
    return v6.is_loopback() || v6.is_unspecified() || v6.is_multicast();
}

namespace {

// How a client reaches the relay: a UDP endpoint on the listener, or a
// stream connection (TCP or TLS). Streams pad ChannelData to 4 bytes.
class StreamConn {
public:
    virtual ~StreamConn() = default;
    // Every call here happens on the relay strand, so StreamSession's queue and flags need no
    // lock.
    virtual void send(std::string bytes) = 0;  // on the relay strand
    virtual void shutdown() = 0;
    // Filled in once at accept; a failed endpoint query leaves a default endpoint.
    tcp::endpoint remote;
    tcp::endpoint local;
};

// Each UDP client is keyed by its source endpoint with a null stream. Each stream client is keyed
// by its connection pointer with a default endpoint, so one connection holds at most one
// allocation.
struct ClientKey {
    const StreamConn* stream = nullptr;  // null for UDP
    udp::endpoint endpoint;              // UDP clients
    bool operator<(const ClientKey& o) const {
        // Orders by pointer first, so all UDP keys (null stream) sort together and are then
        // ordered by endpoint.
        if (stream != o.stream) return stream < o.stream;
        return endpoint < o.endpoint;
    }
};

struct Channel {
    udp::endpoint peer;
    Clock::time_point expires;
};

// Created on the strand, so the relay socket and the timer run their handlers there.
struct Allocation {
    explicit Allocation(asio::any_io_executor ex) : relay(ex), timer(ex) {}
    ClientKey key;
    // Null for UDP clients. sendToClient uses this to choose between a stream write and a
    // datagram.
    std::shared_ptr<StreamConn> stream;  // keeps a stream client's connection
    udp::socket relay;
    std::uint16_t port = 0;
    asio::steady_timer timer;
    Clock::time_point expires;
    // Keyed by the peer's IPv4 address alone, so one permission covers every port of that address.
    std::unordered_map<std::uint32_t, Clock::time_point> permissions;  // peer IPv4 → expiry
    std::map<std::uint16_t, Channel> channels;
    // The reverse of channels, keyed by the full peer endpoint. ChannelBind keeps the two maps
    // paired, and relayLoop uses this one to choose ChannelData over a Data indication.
    std::map<udp::endpoint, std::uint16_t> channelByPeer;
    // An Allocate with this transaction ID gets allocateResponse again unchanged, instead of a 437
    // error.
    TransactionId allocateTid{};
    std::string allocateResponse;  // for retransmitted Allocate requests
    // Set once by deleteAllocation. It makes a second delete a no-op and tells relayLoop to stop.
    bool closed = false;
};

class Relay final : public TurnServer, public std::enable_shared_from_this<Relay> {
public:
    Relay(asio::io_context& ioc, RelaySettings s)
        : settings_(std::move(s)),
          strand_(asio::make_strand(ioc)),
          udp_(strand_),
          tcp_(strand_),
          tls_(strand_),
          tlsContext_(ssl::context::tls_server) {
        // A fresh secret for each Relay, so nonces from another instance always fail the MAC
        // check.
        randombytes_buf(nonceSecret_, sizeof nonceSecret_);
        // The single long-term key for the one configured user, derived once. It checks requests
        // and signs replies.
        key_ = longTermKey(settings_.username, settings_.realm, settings_.password);
    }

    Status open(const asio::ip::address_v4& relayIp);
    Status openOnce(const asio::ip::address_v4& relayIp);
    void startServing();

    void close() override;
    std::uint16_t udpPort() const override { return udpPort_; }
    std::uint16_t tlsPort() const override { return tlsPortNumber_; }
    std::size_t allocationCount() override;

    const RelaySettings& settings() const { return settings_; }

private:
    template <class S>
    friend class StreamSession;

    asio::awaitable<void> udpLoop();
    asio::awaitable<void> acceptLoop(bool tls);
    asio::awaitable<void> relayLoop(std::shared_ptr<Allocation> a);
    template <class S>
    asio::awaitable<void> streamLoop(std::shared_ptr<StreamConn> conn, S& stream);

    // One message from a client (a STUN message or ChannelData).
    void handle(const ClientKey& key, const std::shared_ptr<StreamConn>& stream, const udp::endpoint& from,
                std::string_view bytes);
    void handleStun(const ClientKey& key, const std::shared_ptr<StreamConn>& stream, const udp::endpoint& from,
                    const StunMessage& m);
    void handleChannelData(const ClientKey& key, std::string_view bytes, bool isStream);
    void sendToClient(const ClientKey& key, const std::shared_ptr<StreamConn>& stream, std::string bytes);
    void sendToClient(Allocation& a, std::string bytes);

    std::string makeNonce();
    bool nonceValid(std::string_view nonce, bool& stale);

    void allocate(const ClientKey& key, const std::shared_ptr<StreamConn>& stream, const udp::endpoint& from,
                  const StunMessage& m, std::string_view key_);
    void deleteAllocation(const std::shared_ptr<Allocation>& a);
    void armExpiry(const std::shared_ptr<Allocation>& a, std::chrono::seconds lifetime);
    void streamClosed(const StreamConn* conn);

    RelaySettings settings_;
    asio::strand<asio::io_context::executor_type> strand_;
    udp::socket udp_;
    tcp::acceptor tcp_;
    tcp::acceptor tls_;
    ssl::context tlsContext_;
    bool tlsEnabled_ = false;
    std::uint16_t udpPort_ = 0;
    std::uint16_t tlsPortNumber_ = 0;
    asio::ip::address_v4 relayIp_;
    std::string key_;
    unsigned char nonceSecret_[32];
    std::map<ClientKey, std::shared_ptr<Allocation>> allocations_;
    // Ports held for a later Allocate with RESERVATION-TOKEN (the odd port
    // after an EVEN-PORT allocation with the R bit); 30 seconds each.
    struct Reservation {
        std::shared_ptr<udp::socket> socket;
        std::uint16_t port;
        Clock::time_point expires;
    };
    std::map<std::string, Reservation> reservations_;
    // Ports held by live allocations and by reservations. The port scan in allocate skips them;
    // deleteAllocation and the expiry purge free them.
    std::set<std::uint16_t> usedPorts_;
    // Held so close() can shut down every connection. Each stream loop removes its own entry when
    // it ends.
    std::set<std::shared_ptr<StreamConn>> streams_;
    bool closed_ = false;
    // One receive buffer shared by all UDP clients. handle() finishes with each view before the
    // next receive_from, because nothing is awaited in between.
    std::vector<char> datagram_ = std::vector<char>(65536 + 64);
    // Shared by every relayLoop. Each loop receives and forwards a datagram without yielding, so
    // on the one strand no other loop can overwrite it in the meantime.
    std::vector<char> peerDatagram_ = std::vector<char>(65536 + 64);
};

// A TCP or TLS client connection with its own write queue.
template <class S>
class StreamSession final : public StreamConn, public std::enable_shared_from_this<StreamSession<S>> {
public:
    explicit StreamSession(S s) : stream(std::move(s)) {}
    S stream;
    std::deque<std::string> queue;
    bool writing = false;
    bool down = false;

    void send(std::string bytes) override {
        if (down) return;
        if (queue.size() >= 1024) return;  // a stalled client loses relayed data, like UDP would
        queue.push_back(std::move(bytes));
        // A new write starts only when none is in flight, so at most one async_write runs on the
        // stream at a time.
        if (!writing) flush();
    }
    // Writes only the front string and pops it in the completion handler, so the buffer passed to
    // async_write stays alive until the write finishes.
    void flush() {
        if (queue.empty() || down) {
            writing = false;
            return;
        }
        writing = true;
        // The handler holds a reference, which keeps the session and its queue alive while a write
        // is pending.
        auto self = this->shared_from_this();
        asio::async_write(stream, asio::buffer(queue.front()), [self](boost::system::error_code ec, std::size_t) {
            // The finished or failed write is popped in both cases. On error the connection is
            // shut down and the rest of the queue is left unsent.
            self->queue.pop_front();
            if (ec) {
                self->shutdown();
                return;
            }
            self->flush();
        });
    }
    // Closes the TCP socket directly, even under TLS, so pending reads and writes end with errors
    // and the stream loop ends.
    void shutdown() override {
        down = true;
        boost::system::error_code ignored;
        asio::ip::tcp::socket& sock = lowest();
        sock.close(ignored);
    }
    tcp::socket& lowest() {
        if constexpr (std::is_same_v<S, tcp::socket>) {
            return stream;
        } else {
            return stream.next_layer();
        }
    }
};

std::string sslError(const boost::system::error_code& ec) { return ec.message(); }

// Asks for larger socket buffers; the kernel caps them at its maximum, which
// root may exceed (SO_RCVBUFFORCE). Failures leave the defaults.
void widenBuffers(udp::socket& s, int bytes) {
    int fd = s.native_handle();
    // SO_RCVBUFFORCE and SO_SNDBUFFORCE need privilege to succeed. Without it the plain option is
    // tried, and the kernel may shrink the value to its limit.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

Status Relay::open(const asio::ip::address_v4& relayIp) {
    // With port 0 the system picks the UDP port, and TCP must get the same
    // number: when that TCP port happens to be taken, pick again.
    for (int attempt = 0;; ++attempt) {
        auto s = openOnce(relayIp);
        // Retries only when the port is system-picked and the failure carries the prefix openOnce
        // gives TCP listener errors. openOnce has then closed every socket, so the next try takes
        // a new UDP port. It stops after 21 tries, returning the last error.
        if (s || settings_.port != 0 || attempt == 20 || !s.error().message.starts_with("创建 TURN TCP 监听器")) return s;
    }
}

Status Relay::openOnce(const asio::ip::address_v4& relayIp) {
    relayIp_ = relayIp;
    boost::system::error_code ec;
    // Rejects ports outside 0 to 65535 before the narrowing cast below could wrap them.
    if (settings_.port < 0 || settings_.port > 65535)
        return fail("创建 TURN UDP 监听器: listen udp4 0.0.0.0:" + std::to_string(settings_.port) + ": invalid port");
    udp_.open(udp::v4(), ec);
    // Port 0 lets the system choose, and the real port is read back below.
    if (!ec) udp_.bind(udp::endpoint(udp::v4(), static_cast<std::uint16_t>(settings_.port)), ec);
    if (ec) {
        boost::system::error_code ignored;
        udp_.close(ignored);
        return fail("创建 TURN UDP 监听器: listen udp4 0.0.0.0:" + std::to_string(settings_.port) + ": bind: " +
                    ec.message());
    }
    udpPort_ = udp_.local_endpoint().port();
    // Every client's traffic arrives on this one socket in bursts: a large
    // receive buffer rides out short pauses of the relay's thread.
    widenBuffers(udp_, 4 << 20);
    auto closeAll = [&] {
        boost::system::error_code ignored;
        udp_.close(ignored);
        tcp_.close(ignored);
        tls_.close(ignored);
    };
    tcp_.open(tcp::v4(), ec);
    // reuse_address lets the TCP port be bound again quickly after a restart while old connections
    // are still in TIME_WAIT.
    if (!ec) tcp_.set_option(asio::socket_base::reuse_address(true), ec);
    // TCP must use the same number as UDP. With a configured port 0, a clash here is what open()
    // retries.
    if (!ec) tcp_.bind(tcp::endpoint(tcp::v4(), udpPort_), ec);
    if (!ec) tcp_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        closeAll();
        return fail("创建 TURN TCP 监听器: listen tcp4 0.0.0.0:" + std::to_string(udpPort_) + ": bind: " + ec.message());
    }
    // TLS is enabled when either path is set, and the check below then requires both.
    if (!settings_.tlsCert.empty() || !settings_.tlsKey.empty()) {
        tlsContext_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                                ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        SSL_CTX_set_min_proto_version(tlsContext_.native_handle(), TLS1_2_VERSION);
        if (settings_.tlsCert.empty() || settings_.tlsKey.empty()) {
            closeAll();
            return fail("加载 TURN TLS 证书: tls: " +
                        std::string(settings_.tlsCert.empty() ? "certificate" : "private key") + " file not set");
        }
        tlsContext_.use_certificate_chain_file(settings_.tlsCert, ec);
        if (!ec) tlsContext_.use_private_key_file(settings_.tlsKey, ssl::context::pem, ec);
        // Checks that the private key matches the certificate, so a mismatch fails here rather
        // than in each handshake.
        if (!ec && SSL_CTX_check_private_key(tlsContext_.native_handle()) != 1)
            ec = boost::system::error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
        if (ec) {
            closeAll();
            return fail("加载 TURN TLS 证书: " + sslError(ec));
        }
        if (settings_.tlsPort < 0 || settings_.tlsPort > 65535) {
            closeAll();
            return fail("创建 TURN TLS 监听器: listen tcp4 0.0.0.0:" + std::to_string(settings_.tlsPort) + ": invalid port");
        }
        // A TLS port of 0 means 5349, not a system-picked port.
        auto port = static_cast<std::uint16_t>(settings_.tlsPort == 0 ? 5349 : settings_.tlsPort);
        tls_.open(tcp::v4(), ec);
        if (!ec) tls_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) tls_.bind(tcp::endpoint(tcp::v4(), port), ec);
        if (!ec) tls_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            closeAll();
            return fail("创建 TURN TLS 监听器: listen tcp4 0.0.0.0:" + std::to_string(port) + ": bind: " + ec.message());
        }
        tlsEnabled_ = true;
        // Read back from the socket, so tlsPort() reports the port actually bound.
        tlsPortNumber_ = tls_.local_endpoint().port();
        log::f("TURN TLS 已监听 TCP {}", port);
    }
    // Non-blocking, so the receive_from loop in udpLoop can drain what is waiting and stop at
    // would_block. A failure here is ignored.
    udp_.non_blocking(true, ec);
    return {};
}

void Relay::startServing() {
    auto self = shared_from_this();
    // Call only after a successful open(). Each coroutine takes its own reference to the relay,
    // which keeps it alive until its loop ends.
    asio::co_spawn(strand_, udpLoop(), asio::detached);
    asio::co_spawn(strand_, acceptLoop(false), asio::detached);
    if (tlsEnabled_) asio::co_spawn(strand_, acceptLoop(true), asio::detached);
}

void Relay::close() {
    auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto finished = std::make_shared<bool>(false);
    auto self = shared_from_this();
    asio::post(strand_, [self, done, finished] {
        // Only the first close does the work, so calling close again is harmless.
        if (!self->closed_) {
            self->closed_ = true;
            boost::system::error_code ignored;
            self->udp_.close(ignored);
            self->tcp_.close(ignored);
            self->tls_.close(ignored);
            // Iterates over a copy because deleteAllocation erases entries from allocations_.
            auto allocations = self->allocations_;
            for (auto& [k, a] : allocations) self->deleteAllocation(a);
            self->reservations_.clear();
            for (auto& s : self->streams_) s->shutdown();
            self->streams_.clear();
        }
        std::lock_guard lock(done->first);
        *finished = true;
        done->second.notify_all();
    });
    // On the strand the posted work cannot run until this handler returns, so waiting would only
    // time out; it returns at once and the close happens later.
    if (strand_.running_in_this_thread()) return;
    std::unique_lock lock(done->first);
    // Gives up after two seconds even if the strand never ran. The shared state keeps the flag
    // alive for a late run.
    done->second.wait_for(lock, std::chrono::seconds(2), [&] { return *finished; });
}

// Reads the count on the strand. If the strand does not answer within two seconds, it returns 0;
// called from the strand itself, it always does.
std::size_t Relay::allocationCount() {
    std::promise<std::size_t> p;
    auto f = p.get_future();
    asio::post(strand_, [this, &p] { p.set_value(allocations_.size()); });
    if (f.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return 0;
    return f.get();
}

asio::awaitable<void> Relay::udpLoop() {
    auto self = shared_from_this();
    for (;;) {
        auto [ec] = co_await udp_.async_wait(udp::socket::wait_read, tuple);
        if (ec || closed_) co_return;
        // Drain what is there (bounded, so streams and relays get their turn).
        for (int i = 0; i < 256; ++i) {
            udp::endpoint from;
            boost::system::error_code rec;
            std::size_t n = udp_.receive_from(asio::buffer(datagram_), from, 0, rec);
            if (rec == asio::error::would_block || rec == asio::error::try_again) break;
            if (rec) {
                if (closed_) co_return;
                continue;  // ICMP errors surface here; the socket stays usable
            }
            // A UDP client is identified only by where the datagram came from.
            ClientKey key{nullptr, from};
            handle(key, nullptr, from, std::string_view(datagram_.data(), n));
        }
    }
}

asio::awaitable<void> Relay::acceptLoop(bool tls) {
    auto self = shared_from_this();
    tcp::acceptor& acceptor = tls ? tls_ : tcp_;
    for (;;) {
        // The accepted socket is bound to the strand, so its reads, writes and handlers stay
        // there.
        auto [ec, socket] = co_await acceptor.async_accept(strand_, tuple);
        if (ec) {
            // Errors other than closing or cancellation are skipped, and accepting goes on.
            if (closed_ || ec == asio::error::operation_aborted) co_return;
            continue;
        }
        boost::system::error_code ignored;
        // Relayed frames are small and sensitive to delay, so Nagle's algorithm is turned off.
        socket.set_option(tcp::no_delay(true), ignored);
        if (tls) {
            auto conn = std::make_shared<StreamSession<ssl::stream<tcp::socket>>>(
                ssl::stream<tcp::socket>(std::move(socket), tlsContext_));
            // Endpoints are taken before the handshake, while the socket is surely connected.
            conn->remote = conn->lowest().remote_endpoint(ignored);
            conn->local = conn->lowest().local_endpoint(ignored);
            // Registered before the handshake, so close() can also shut down connections still
            // negotiating.
            streams_.insert(conn);
            auto run = [self, conn]() -> asio::awaitable<void> {
                auto [hec] = co_await conn->stream.async_handshake(ssl::stream_base::server, tuple);
                // A failed handshake gets the same cleanup as the end of streamLoop.
                if (hec) {
                    self->streamClosed(conn.get());
                    conn->shutdown();
                    self->streams_.erase(conn);
                    co_return;
                }
                co_await self->streamLoop(conn, conn->stream);
            };
            asio::co_spawn(strand_, run, asio::detached);
        } else {
            auto conn = std::make_shared<StreamSession<tcp::socket>>(std::move(socket));
            conn->remote = conn->stream.remote_endpoint(ignored);
            conn->local = conn->stream.local_endpoint(ignored);
            streams_.insert(conn);
            asio::co_spawn(strand_, streamLoop(conn, conn->stream), asio::detached);
        }
    }
}

template <class S>
asio::awaitable<void> Relay::streamLoop(std::shared_ptr<StreamConn> conn, S& stream) {
    auto self = shared_from_this();
    std::string buffer;
    std::vector<char> chunk(65536);
    // The TCP peer address stands in as the source endpoint, so Binding and Allocate report the
    // client's TCP address as its mapped address.
    udp::endpoint from(conn->remote.address(), conn->remote.port());
    ClientKey key{conn.get(), {}};
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), tuple);
        if (ec) break;
        buffer.append(chunk.data(), n);
        bool broken = false;
        std::size_t at = 0;
        // Takes every whole frame in the buffer. Example: 30 bytes with a STUN header of length 8
        // give a 28-byte frame; the 2 bytes left wait for more data.
        while (buffer.size() - at >= 4) {
            std::size_t len = frameLength(std::string_view(buffer).substr(at, 4));
            // An unrecognised first byte means the framing is lost, so the connection is closed
            // instead of skipping ahead.
            if (len == 0) {
                broken = true;
                break;
            }
            if (buffer.size() - at < len) break;
            // The view points into buffer, which does not change until handle returns.
            handle(key, conn, from, std::string_view(buffer).substr(at, len));
            at += len;
        }
        // Only consumed bytes are removed; a partial frame stays at the front.
        buffer.erase(0, at);
        if (broken || closed_) break;
    }
    // Deletes the allocation, closes the socket and lets go of the relay's reference, in that
    // order, so no relayed data is queued to a dead stream.
    streamClosed(conn.get());
    conn->shutdown();
    streams_.erase(conn);
}

// Stream clients use a key with a default endpoint, which matches the ClientKey the stream loop
// builds.
void Relay::streamClosed(const StreamConn* conn) {
    // An allocation made over a stream ends with its connection.
    auto it = allocations_.find(ClientKey{conn, {}});
    if (it != allocations_.end()) deleteAllocation(it->second);
}

void Relay::sendToClient(const ClientKey& key, const std::shared_ptr<StreamConn>& stream, std::string bytes) {
    if (stream) {
        stream->send(std::move(bytes));
        return;
    }
    boost::system::error_code ec;
    udp_.send_to(asio::buffer(bytes), key.endpoint, 0, ec);  // a full buffer drops the datagram
}

void Relay::sendToClient(Allocation& a, std::string bytes) { sendToClient(a.key, a.stream, std::move(bytes)); }

void Relay::handle(const ClientKey& key, const std::shared_ptr<StreamConn>& stream, const udp::endpoint& from,
                   std::string_view bytes) {
    if (bytes.empty()) return;
    unsigned char first = static_cast<unsigned char>(bytes[0]);
    // Bytes 0x40 to 0x7F begin channel numbers 0x4000 to 0x7FFF, and STUN always starts with 0x00
    // to 0x3F. Anything else goes to parseStun, which refuses it.
    if (first >= 0x40 && first <= 0x7F) {
        handleChannelData(key, bytes, stream != nullptr);
        return;
    }
    auto m = parseStun(bytes);
    // Parse failures get no error reply.
    if (!m) return;  // not STUN: silently ignored
    handleStun(key, stream, from, *m);
}

void Relay::handleChannelData(const ClientKey& key, std::string_view bytes, bool isStream) {
    auto cd = parseChannelData(bytes, isStream);
    if (!cd) return;
    auto it = allocations_.find(key);
    if (it == allocations_.end()) return;
    auto& a = *it->second;
    auto ch = a.channels.find(cd->channel);
    auto now = Clock::now();
    // An expired channel is ignored here and cleared only by a later ChannelBind.
    if (ch == a.channels.end() || ch->second.expires < now) return;
    // The peer is IPv4 because ChannelBind refuses others. Data still needs a live permission,
    // which ChannelBind also grants.
    auto perm = a.permissions.find(ch->second.peer.address().to_v4().to_uint());
    if (perm == a.permissions.end() || perm->second < now) return;
    boost::system::error_code ec;
    // Send errors are ignored, and the data is lost as a UDP datagram would be.
    a.relay.send_to(asio::buffer(cd->data.data(), cd->data.size()), ch->second.peer, 0, ec);
}

asio::awaitable<void> Relay::relayLoop(std::shared_ptr<Allocation> a) {
    auto self = shared_from_this();
    for (;;) {
        // Closing the relay socket in deleteAllocation ends this wait with an error, which stops
        // the loop.
        auto [ec] = co_await a->relay.async_wait(udp::socket::wait_read, tuple);
        if (ec || a->closed) co_return;
        for (int i = 0; i < 256; ++i) {
            udp::endpoint peer;
            boost::system::error_code rec;
            std::size_t n = a->relay.receive_from(asio::buffer(peerDatagram_), peer, 0, rec);
            if (rec == asio::error::would_block || rec == asio::error::try_again) break;
            if (rec) {
                if (a->closed) co_return;
                continue;
            }
            // Only IPv4 peers can hold permissions, so other sources are dropped before the
            // lookup.
            if (!peer.address().is_v4()) continue;
            auto now = Clock::now();
            auto perm = a->permissions.find(peer.address().to_v4().to_uint());
            if (perm == a->permissions.end() || perm->second < now) continue;  // no permission: dropped
            std::string_view data(peerDatagram_.data(), n);
            // A live channel bound to this exact endpoint gets the compact ChannelData form;
            // otherwise the data is wrapped in a Data indication.
            auto bound = a->channelByPeer.find(peer);
            if (bound != a->channelByPeer.end()) {
                auto ch = a->channels.find(bound->second);
                if (ch != a->channels.end() && ch->second.expires >= now) {
                    // Stream clients get padded frames, matching what parseChannelData requires of
                    // them.
                    sendToClient(*a, makeChannelData(bound->second, data, a->stream != nullptr));
                    continue;
                }
            }
            TransactionId tid;
            // Indications get no reply, so a fresh random transaction ID is enough.
            randombytes_buf(tid.data(), tid.size());
            StunBuilder b(Method::Data, Class::Indication, tid);
            b.addXorAddress(attr::XorPeerAddress, peer).add(attr::Data, data);
            sendToClient(*a, b.take());
        }
    }
}

// Returns 32 hex characters: 8 bytes of big-endian steady-clock seconds, then the first 8 bytes of
// an HMAC over them. Only this instance's nonceValid can check one.
std::string Relay::makeNonce() {
    // Stateless: the issue time and a MAC over it.
    std::uint64_t t = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count());
    unsigned char body[8];
    for (int i = 0; i < 8; ++i) body[i] = static_cast<unsigned char>(t >> (56 - 8 * i));
    unsigned char mac[20];
    unsigned len = 0;
    HMAC(EVP_sha1(), nonceSecret_, sizeof nonceSecret_, body, sizeof body, mac, &len);
    return text::hexLower(std::string_view(reinterpret_cast<char*>(body), 8)) +
           text::hexLower(std::string_view(reinterpret_cast<char*>(mac), 8));
}

bool Relay::nonceValid(std::string_view nonce, bool& stale) {
    stale = false;
    std::string raw;
    // Anything other than 32 hex characters is refused before any MAC is computed.
    if (nonce.size() != 32 || !text::hexDecode(nonce, raw)) return false;
    unsigned char mac[20];
    unsigned len = 0;
    HMAC(EVP_sha1(), nonceSecret_, sizeof nonceSecret_, reinterpret_cast<const unsigned char*>(raw.data()), 8, mac,
         &len);
    // The truncated MAC is compared in constant time, and a mismatch gives false with stale left
    // false.
    if (CRYPTO_memcmp(mac, raw.data() + 8, 8) != 0) return false;
    std::uint64_t t = 0;
    for (int i = 0; i < 8; ++i) t = (t << 8) | static_cast<unsigned char>(raw[static_cast<size_t>(i)]);
    std::uint64_t now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count());
    // The count of nonceLifetime is taken as seconds. With 600, a nonce issued at second 1000 is
    // accepted through second 1600 and is stale from 1601.
    if (now > t + static_cast<std::uint64_t>(settings_.nonceLifetime.count())) {
        // handleStun answers 438 for every invalid nonce, so the stale flag does not change the
        // reply there.
        stale = true;
        return false;
    }
    return true;
}

namespace {

// Drives the 420 reply. For example, 0x0024 is unknown and rejects the request, while SOFTWARE
// (0x8022) passes through the default branch.
bool knownAttribute(std::uint16_t t) {
    switch (t) {
        case attr::MappedAddress: case attr::Username: case attr::MessageIntegrity: case attr::ErrorCode:
        case attr::UnknownAttributes: case attr::ChannelNumber: case attr::Lifetime: case attr::XorPeerAddress:
        case attr::Data: case attr::Realm: case attr::Nonce: case attr::XorRelayedAddress:
        case attr::RequestedAddressFamily: case attr::EvenPort: case attr::RequestedTransport:
        case attr::DontFragment: case attr::XorMappedAddress: case attr::ReservationToken:
            return true;
        default:
            return t >= 0x8000;  // comprehension-optional
    }
}

// Reads 4 bytes big-endian without a bounds check; each caller first checks the value size is 4.
std::uint32_t u32(std::string_view v) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(v[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(v[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(v[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(v[3]));
}

}  // namespace

void Relay::handleStun(const ClientKey& key, const std::shared_ptr<StreamConn>& stream, const udp::endpoint& from,
                       const StunMessage& m) {
    // Attributes go in a fixed order: the filled ones, then SOFTWARE, then MESSAGE-INTEGRITY when
    // a key is given, then FINGERPRINT last, as the builder requires.
    auto respond = [&](Class cls, auto&& fill, std::string_view integrityKey) {
        StunBuilder b(m.method, cls, m.transactionId);
        fill(b);
        b.add(attr::Software, kSoftware);
        if (!integrityKey.empty()) b.addIntegrity(integrityKey);
        b.addFingerprint();
        sendToClient(key, stream, b.take());
    };
    // A challenge adds REALM and a fresh NONCE, which the client needs for its next signed request
    // after a 401 or 438.
    auto error = [&](int code, std::string_view reason, std::string_view integrityKey = {}, bool challenge = false) {
        respond(
            Class::Error,
            [&](StunBuilder& b) {
                b.addErrorCode(code, reason);
                if (challenge) {
                    b.add(attr::Realm, settings_.realm);
                    b.add(attr::Nonce, makeNonce());
                }
            },
            integrityKey);
    };

    // Allocations relay IPv4 only, and never to the station itself.
    auto peerAllowed = [&](const udp::endpoint& peer) {
        // Checked before the family, so an IPv6 loopback peer gets 403 and not 443.
        if (forbiddenPeer(peer.address())) {
            error(403, "Forbidden", key_);
            return false;
        }
        if (!peer.address().is_v4()) {
            error(443, "Peer Address Family Mismatch", key_);
            return false;
        }
        return true;
    };

    // Send indications carry no credentials. They are acted on only from a client key that already
    // has an allocation, and only towards a peer with a live permission.
    if (m.cls == Class::Indication) {
        if (m.method != Method::Send) return;
        auto it = allocations_.find(key);
        if (it == allocations_.end()) return;
        auto* peerAttr = m.find(attr::XorPeerAddress);
        auto* data = m.find(attr::Data);
        if (!peerAttr || !data) return;
        auto peer = decodeXorAddress(peerAttr->value, m.transactionId);
        if (!peer || !peer->address().is_v4() || forbiddenPeer(peer->address())) return;
        auto& a = *it->second;
        auto perm = a.permissions.find(peer->address().to_v4().to_uint());
        if (perm == a.permissions.end() || perm->second < Clock::now()) return;
        boost::system::error_code ec;
        a.relay.send_to(asio::buffer(data->value.data(), data->value.size()), *peer, 0, ec);
        return;
    }
    // Responses and error classes from clients are ignored.
    if (m.cls != Class::Request) return;

    // Runs before the method is looked at, so a Binding request with an unknown attribute also
    // gets a 420.
    std::vector<std::uint16_t> unknown;
    for (const auto& at : m.attributes)
        if (!knownAttribute(at.type)) unknown.push_back(at.type);
    if (!unknown.empty()) {
        respond(
            Class::Error, [&](StunBuilder& b) { b.addErrorCode(420, "Unknown Attribute").addUnknownAttributes(unknown); },
            {});
        return;
    }

    // Binding needs no credentials; it reports the source endpoint as seen, which for streams is
    // the TCP remote.
    if (m.method == Method::Binding) {
        respond(Class::Success, [&](StunBuilder& b) { b.addXorAddress(attr::XorMappedAddress, from); }, {});
        return;
    }
    if (m.method != Method::Allocate && m.method != Method::Refresh && m.method != Method::CreatePermission &&
        m.method != Method::ChannelBind) {
        // Send and Data arriving as requests land here.
        error(400, "Bad Request");
        return;
    }

    // Long-term credentials.
    auto* integrity = m.find(attr::MessageIntegrity);
    // The 401 challenge carries no MESSAGE-INTEGRITY, because the request gave no proof of the
    // key.
    if (!integrity) {
        error(401, "Unauthorized", {}, true);
        return;
    }
    auto* user = m.find(attr::Username);
    auto* realm = m.find(attr::Realm);
    auto* nonce = m.find(attr::Nonce);
    if (!user || !realm || !nonce) {
        error(400, "Bad Request");
        return;
    }
    bool stale = false;
    // A forged or malformed nonce also gets 438 with a fresh nonce, not a 401.
    if (!nonceValid(nonce->value, stale)) {
        error(438, "Stale Nonce", {}, true);
        return;
    }
    // The one configured user, compared byte for byte; the key uses the
    // configured realm.
    if (user->value != settings_.username || !checkIntegrity(m, key_)) {
        error(401, "Unauthorized", {}, true);
        return;
    }

    auto it = allocations_.find(key);
    const auto now = Clock::now();
    switch (m.method) {
        case Method::Allocate: {
            if (it != allocations_.end()) {
                // A retransmitted Allocate gets the stored bytes exactly, including the first
                // lifetime and relayed address.
                if (it->second->allocateTid == m.transactionId) {
                    sendToClient(key, stream, it->second->allocateResponse);
                } else {
                    error(437, "Allocation Mismatch", key_);
                }
                return;
            }
            allocate(key, stream, from, m, key_);
            return;
        }
        case Method::Refresh: {
            if (it == allocations_.end()) {
                error(437, "Allocation Mismatch", key_);
                return;
            }
            // A requested lifetime of 0 deletes the allocation; other values are clamped. With a
            // default of 600 and a maximum of 3600, 30 becomes 600 and 7200 becomes 3600.
            std::chrono::seconds lifetime = settings_.defaultLifetime;
            if (auto* l = m.find(attr::Lifetime); l && l->value.size() == 4) {
                auto requested = std::chrono::seconds(u32(l->value));
                lifetime = requested.count() == 0 ? requested : std::clamp(requested, settings_.defaultLifetime, settings_.maxLifetime);
            }
            // The copy keeps the allocation alive through deleteAllocation and the reply below.
            auto a = it->second;
            if (lifetime.count() == 0) {
                deleteAllocation(a);
            } else {
                armExpiry(a, lifetime);
            }
            respond(Class::Success, [&](StunBuilder& b) { b.addU32(attr::Lifetime, static_cast<std::uint32_t>(lifetime.count())); }, key_);
            return;
        }
        case Method::CreatePermission: {
            if (it == allocations_.end()) {
                error(437, "Allocation Mismatch", key_);
                return;
            }
            // Every peer is checked before any permission is stored, so one bad address leaves all
            // permissions unchanged.
            std::vector<asio::ip::address_v4> peers;
            for (const auto& at : m.attributes) {
                if (at.type != attr::XorPeerAddress) continue;
                auto peer = decodeXorAddress(at.value, m.transactionId);
                if (!peer) {
                    error(400, "Bad Request", key_);
                    return;
                }
                if (!peerAllowed(*peer)) return;
                peers.push_back(peer->address().to_v4());
            }
            if (peers.empty()) {
                error(400, "Bad Request", key_);
                return;
            }
            // A peer that already has a permission just gets a new expiry.
            for (auto& p : peers) it->second->permissions[p.to_uint()] = now + settings_.permissionLifetime;
            respond(Class::Success, [](StunBuilder&) {}, key_);
            return;
        }
        case Method::ChannelBind: {
            if (it == allocations_.end()) {
                error(437, "Allocation Mismatch", key_);
                return;
            }
            auto* number = m.find(attr::ChannelNumber);
            auto* peerAttr = m.find(attr::XorPeerAddress);
            if (!number || number->value.size() != 4 || !peerAttr) {
                error(400, "Bad Request", key_);
                return;
            }
            // The channel number is the top 16 bits, and the low 16 bits are ignored.
            std::uint16_t channel = static_cast<std::uint16_t>(u32(number->value) >> 16);
            auto peer = decodeXorAddress(peerAttr->value, m.transactionId);
            if (channel < 0x4000 || channel > 0x7FFF || !peer) {
                error(400, "Bad Request", key_);
                return;
            }
            if (!peerAllowed(*peer)) return;
            auto& a = *it->second;
            // A channel stays with its peer and a peer with its channel while
            // bound; an expired binding frees both.
            auto existing = a.channels.find(channel);
            // An expired binding on this channel is removed from both maps before the checks
            // below, so its number and peer are free again.
            if (existing != a.channels.end() && existing->second.expires < now) {
                a.channelByPeer.erase(existing->second.peer);
                a.channels.erase(existing);
                existing = a.channels.end();
            }
            auto byPeer = a.channelByPeer.find(*peer);
            // A peer still bound to another live channel makes the request fail. An expired
            // binding of that peer is removed instead.
            if (byPeer != a.channelByPeer.end() && byPeer->second != channel) {
                auto other = a.channels.find(byPeer->second);
                if (other != a.channels.end() && other->second.expires >= now) {
                    error(400, "Bad Request", key_);
                    return;
                }
                if (other != a.channels.end()) a.channels.erase(other);
                a.channelByPeer.erase(byPeer);
            }
            // A live channel may only be renewed for the same peer.
            if (existing != a.channels.end() && existing->second.peer != *peer) {
                error(400, "Bad Request", key_);
                return;
            }
            // Binding the same pair again only extends its expiry. A ChannelBind also creates or
            // renews the peer's permission.
            a.channels[channel] = Channel{*peer, now + settings_.channelLifetime};
            a.channelByPeer[*peer] = channel;
            a.permissions[peer->address().to_v4().to_uint()] = now + settings_.permissionLifetime;
            respond(Class::Success, [](StunBuilder&) {}, key_);
            return;
        }
        default:
            // Every other method returned earlier, so no request reaches this branch.
            return;
    }
}

void Relay::allocate(const ClientKey& key, const std::shared_ptr<StreamConn>& stream, const udp::endpoint& from,
                     const StunMessage& m, std::string_view userKey) {
    // Every error here is signed with the user's key, since the request has already been
    // authenticated.
    auto error = [&](int code, std::string_view reason) {
        StunBuilder b(m.method, Class::Error, m.transactionId);
        b.addErrorCode(code, reason).add(attr::Software, kSoftware).addIntegrity(userKey).addFingerprint();
        sendToClient(key, stream, b.take());
    };
    auto* transport = m.find(attr::RequestedTransport);
    if (!transport || transport->value.size() != 4) {
        error(400, "Bad Request");
        return;
    }
    // 17 is the IP protocol number of UDP, the only transport relayed.
    if (static_cast<unsigned char>(transport->value[0]) != 17) {
        error(442, "Unsupported Transport Protocol");
        return;
    }
    // When REQUESTED-ADDRESS-FAMILY is present it must ask for IPv4 (family 1). An empty value is
    // refused.
    if (auto* family = m.find(attr::RequestedAddressFamily);
        family && (family->value.empty() || static_cast<unsigned char>(family->value[0]) != 0x01)) {
        error(440, "Address Family not Supported");
        return;
    }
    auto* evenPort = m.find(attr::EvenPort);
    auto* reservation = m.find(attr::ReservationToken);
    // A request may ask for a new even port or claim a reserved one, but not both.
    if (evenPort && reservation) {
        error(400, "Bad Request");
        return;
    }
    const bool even = evenPort != nullptr;
    // The R bit is the top bit of the first EVEN-PORT byte and asks to hold port + 1 as well.
    const bool reserveNext = even && !evenPort->value.empty() && (static_cast<unsigned char>(evenPort->value[0]) & 0x80);
    auto now = Clock::now();
    // Expired reservations are purged here, before the port scan. Dropping an entry releases its
    // socket and frees the port.
    for (auto r = reservations_.begin(); r != reservations_.end();) {
        if (r->second.expires < now) {
            usedPorts_.erase(r->second.port);
            r = reservations_.erase(r);
        } else {
            ++r;
        }
    }

    auto a = std::make_shared<Allocation>(strand_);
    boost::system::error_code ec;
    std::shared_ptr<udp::socket> reserved;  // the next port, when asked to reserve it
    if (reservation) {
        auto r = reservations_.find(std::string(reservation->value));
        // An unknown or expired token gets 508, the same as a full range.
        if (r == reservations_.end()) {
            error(508, "Insufficient Capacity");
            return;
        }
        // The socket bound at reservation time is moved in, so the port was never released in
        // between.
        a->relay = std::move(*r->second.socket);
        a->port = r->second.port;
        reservations_.erase(r);
        usedPorts_.erase(a->port);  // inserted again below as the allocation's port
    } else {
        // Ports in the range may be taken by other sockets of the machine (it
        // lies inside the ephemeral range): skip those whose bind fails.
        auto tryBind = [&](udp::socket& s, std::uint32_t p) {
            boost::system::error_code bec;
            s.open(udp::v4(), bec);
            if (!bec) s.bind(udp::endpoint(udp::v4(), static_cast<std::uint16_t>(p)), bec);
            if (bec) {
                boost::system::error_code ignored;
                s.close(ignored);
            }
            return !bec;
        };
        // Takes the first free port in the range. Example: for the range 50000 to 50010 with 50000
        // used and EVEN-PORT set, 50001 is skipped as odd and 50002 is tried.
        for (std::uint32_t p = settings_.minRelayPort; p <= settings_.maxRelayPort; ++p) {
            if (usedPorts_.count(static_cast<std::uint16_t>(p)) || (even && p % 2)) continue;
            if (reserveNext) {
                if (p + 1 > settings_.maxRelayPort || usedPorts_.count(static_cast<std::uint16_t>(p + 1))) continue;
                auto next = std::make_shared<udp::socket>(strand_);
                // The next port is bound first. If the even port then fails, `next` is dropped and
                // both ports are free for later tries.
                if (!tryBind(*next, p + 1)) continue;
                if (!tryBind(a->relay, p)) continue;
                reserved = next;
            } else if (!tryBind(a->relay, p)) {
                continue;
            }
            a->port = static_cast<std::uint16_t>(p);
            break;
        }
    }
    // The port is still 0 when the scan bound nothing.
    if (a->port == 0) {
        error(508, "Insufficient Capacity");
        return;
    }
    std::string token;
    if (reserved) {
        // The token is 8 random bytes. The client presents it within 30 seconds to receive port +
        // 1.
        token.resize(8);
        randombytes_buf(token.data(), token.size());
        reservations_[token] = Reservation{reserved, static_cast<std::uint16_t>(a->port + 1), now + std::chrono::seconds(30)};
        usedPorts_.insert(static_cast<std::uint16_t>(a->port + 1));
    }
    // Non-blocking, so relayLoop can drain the socket without waiting. A failure here is ignored.
    a->relay.non_blocking(true, ec);
    widenBuffers(a->relay, 1 << 20);
    usedPorts_.insert(a->port);
    a->key = key;
    a->stream = stream;
    a->allocateTid = m.transactionId;
    // Unlike Refresh, a requested 0 is clamped up to the default and does not delete anything.
    std::chrono::seconds lifetime = settings_.defaultLifetime;
    if (auto* l = m.find(attr::Lifetime); l && l->value.size() == 4)
        lifetime = std::clamp(std::chrono::seconds(u32(l->value)), settings_.defaultLifetime, settings_.maxLifetime);
    // Registered before the timer is armed, so an expiry always finds the map entry to remove.
    allocations_[key] = a;
    armExpiry(a, lifetime);

    StunBuilder b(m.method, Class::Success, m.transactionId);
    b.addXorAddress(attr::XorRelayedAddress, udp::endpoint(relayIp_, a->port))
        .addU32(attr::Lifetime, static_cast<std::uint32_t>(lifetime.count()))
        .addXorAddress(attr::XorMappedAddress, from);
    if (!token.empty()) b.add(attr::ReservationToken, token);
    b.add(attr::Software, kSoftware).addIntegrity(userKey).addFingerprint();
    // Copied before take() empties the builder, so a retransmitted Allocate gets these same bytes.
    a->allocateResponse = b.bytes();
    sendToClient(key, stream, b.take());
    // The read loop starts after the reply is queued, on the strand like everything else.
    asio::co_spawn(strand_, relayLoop(a), asio::detached);
}

void Relay::armExpiry(const std::shared_ptr<Allocation>& a, std::chrono::seconds lifetime) {
    a->expires = Clock::now() + lifetime;
    // Setting a new expiry cancels the pending wait, whose handler then returns on the abort
    // error.
    a->timer.expires_at(a->expires);
    // A weak reference, so the timer does not keep a deleted allocation alive.
    std::weak_ptr<Allocation> weak = a;
    auto self = shared_from_this();
    a->timer.async_wait([self, weak](boost::system::error_code ec) {
        if (ec) return;
        // Expiry is checked again, so a handler already queued before a Refresh does not delete
        // the extended allocation.
        if (auto alive = weak.lock(); alive && Clock::now() >= alive->expires) self->deleteAllocation(alive);
    });
}

void Relay::deleteAllocation(const std::shared_ptr<Allocation>& a) {
    // Later calls from close, the timer or streamClosed do nothing.
    if (a->closed) return;
    a->closed = true;
    a->timer.cancel();
    boost::system::error_code ignored;
    // Closing ends relayLoop's wait, which then exits.
    a->relay.close(ignored);
    usedPorts_.erase(a->port);
    auto it = allocations_.find(a->key);
    // The entry is erased only if it still points to this allocation.
    if (it != allocations_.end() && it->second == a) allocations_.erase(it);
}

}  // namespace

Result<std::shared_ptr<TurnServer>> startTurnServer(asio::io_context& ioc, const RelaySettings& settings) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(settings.relayAddress, ec);
    // A v4-mapped address is accepted and unwrapped to plain IPv4.
    if (!ec && address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    // The relay address must be IPv4; it is the address sent in XOR-RELAYED-ADDRESS.
    if (ec || !address.is_v4()) return fail("TURN relay IP 必须是 IPv4 地址: " + settings.relayAddress);
    auto relay = std::make_shared<Relay>(ioc, settings);
    // On failure, open has already closed every socket it opened, and only the error is passed on.
    if (auto s = relay->open(address.to_v4()); !s) return std::unexpected(s.error());
    relay->startServing();
    log::f("STUN/TURN 已监听 UDP/TCP 0.0.0.0:{}，Relay IP: {}，端口范围: {}-{}，Realm: {}", relay->udpPort(),
           settings.relayAddress, settings.minRelayPort, settings.maxRelayPort, settings.realm);
    return std::shared_ptr<TurnServer>(relay);
}

}  // namespace orx::relay
