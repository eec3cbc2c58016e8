// The relay's TURN rules with a STUN client on loopback: challenges and
// credentials, allocation errors, lifetimes, permissions, channel bindings,
// refused peers and the start-up failures. Relayed data itself is covered
// by the coturn client tools inside a network namespace.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <fstream>
#include <random>
#include <thread>

#include "relay/stun_message.hpp"
#include "relay/turn_server.hpp"
#include "support/test_support.hpp"

namespace orx::relay {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// The generator has a fixed seed, so every run produces the same sequence of transaction IDs. It
// is static and shared by all callers, so each call continues the sequence. Each of the
// twelve-or-so bytes is the low eight bits of one 32-bit draw.
TransactionId newTid() {
    static std::mt19937 rng(7);
    TransactionId t;
    for (auto& b : t) b = static_cast<std::uint8_t>(rng());
    return t;
}

// Holds the raw datagram and, when it parses, the decoded message. Both are empty when the receive
// timed out, and `msg` alone is empty when the bytes are not STUN.
struct Reply {
    std::string bytes;
    std::optional<StunMessage> msg;
    // Returns 0 when there is no message or it is not an error response, so "no reply" and
    // "success" look alike here. Returns -1 for an error response whose ERROR-CODE is absent or
    // undecodable.
    int errorCode() const {
        if (!msg || msg->cls != Class::Error) return 0;
        auto* e = msg->find(attr::ErrorCode);
        auto v = e ? decodeErrorCode(e->value) : std::nullopt;
        return v ? v->code : -1;
    }
    // Returns the attribute's value bytes unchanged. An absent attribute and an empty one both
    // give an empty string.
    std::string text(std::uint16_t type) const {
        auto* a = msg ? msg->find(type) : nullptr;
        return a ? std::string(a->value) : std::string();
    }
};

// A TURN client over UDP on loopback that signs its requests with the
// long-term key once it has a nonce.
class Client {
public:
    // Binds an ephemeral loopback port, chosen by asking for port 0. The long-term key is derived
    // once here, which relies on `user_` being declared, and so initialised, before `key_`.
    Client(std::uint16_t port, std::string user = "relay-user", std::string password = "relay-pass-1")
        : socket_(ioc_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          server_(asio::ip::make_address("127.0.0.1"), port),
          user_(std::move(user)),
          key_(longTermKey(user_, kRealm, password)) {
        // A two-second receive timeout, so a missing reply ends `exchange` instead of blocking the
        // test.
        timeval tv{2, 0};
        setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    // Sends one datagram and takes whatever datagram arrives next. It does not match transaction
    // IDs, so each test keeps strictly to one request and one reply at a time.
    Reply exchange(const std::string& bytes) {
        socket_.send_to(asio::buffer(bytes), server_);
        Reply r;
        // 65536 bytes holds any UDP payload, so no reply is truncated.
        r.bytes.resize(65536);
        // The raw call honours SO_RCVTIMEO (Asio's would wait on).
        ssize_t n = ::recv(socket_.native_handle(), r.bytes.data(), r.bytes.size(), 0);
        // On timeout or error, both `bytes` and `msg` are empty, and `errorCode()` reads 0.
        if (n < 0) return {};
        r.bytes.resize(static_cast<size_t>(n));
        // A parse failure leaves `msg` empty but keeps the raw bytes for comparison.
        auto m = parseStun(r.bytes);
        if (m) r.msg = *m;
        return r;
    }

    // A request with credentials (after a first unsigned try for the nonce).
    Reply signedRequest(Method method, const std::function<void(StunBuilder&)>& fill, TransactionId tid = newTid()) {
        // The probe carries the same attributes but no credentials, so the server answers 401 with
        // a nonce. The nonce is cached, so later requests skip the probe. The probe uses its own
        // transaction ID, so the caller's `tid` goes only on the signed request. If no nonce came
        // back, the next call probes again.
        if (nonce_.empty()) {
            StunBuilder probe(method, Class::Request, newTid());
            fill(probe);
            auto challenge = exchange(probe.take());
            nonce_ = challenge.text(attr::Nonce);
        }
        StunBuilder b(method, Class::Request, tid);
        fill(b);
        // The order matters: MESSAGE-INTEGRITY covers the attributes added before it, and
        // FINGERPRINT covers everything before it, integrity included.
        b.add(attr::Username, user_).add(attr::Realm, kRealm).add(attr::Nonce, nonce_).addIntegrity(key_).addFingerprint();
        return exchange(b.take());
    }

    // REQUESTED-TRANSPORT is four bytes, with the protocol number in the first byte and three zero
    // bytes after it. 17 is UDP, and the tests pass 6 (TCP) to get a refusal.
    Reply allocate(std::uint8_t transport = 17) {
        return signedRequest(Method::Allocate, [&](StunBuilder& b) {
            std::string t(4, '\0');
            t[0] = static_cast<char>(transport);
            b.add(attr::RequestedTransport, t);
        });
    }

    // Compared with the XOR-MAPPED-ADDRESS the server reports back.
    udp::endpoint local() const { return socket_.local_endpoint(); }
    // Public so tests can plant a stale or foreign nonce, or adopt the nonce from a 438 reply.
    std::string nonce_;

private:
    // Declared before `socket_` so it is constructed first. It is never run, because the socket is
    // used only synchronously.
    asio::io_context ioc_;
    udp::socket socket_;
    udp::endpoint server_;
    std::string user_;
    std::string key_;
};

class Relay : public ::testing::Test {
protected:
    // The credentials are forced to match the `Client` defaults. Port 0 lets the server choose a
    // port, which is read back through `udpPort()`. A failed start stops the fixture with the
    // server's error message.
    void start(RelaySettings s = {}) {
        if (s.relayAddress.empty()) s.relayAddress = "10.77.0.1";
        s.username = "relay-user";
        s.password = "relay-pass-1";
        s.port = 0;
        auto r = startTurnServer(ioc, s);
        ASSERT_TRUE(r) << r.error().message;
        relay = *r;
        // The work guard keeps `run()` from returning while the server is idle.
        thread = std::thread([this] { ioc.run(); });
    }
    // The relay is closed before the loop is stopped and joined. If `start` was never called or
    // failed, `relay` is null and the thread is not joinable, so both steps are skipped.
    void TearDown() override {
        if (relay) relay->close();
        ioc.stop();
        if (thread.joinable()) thread.join();
    }
    std::uint16_t port() const { return relay->udpPort(); }

    asio::io_context ioc;
    // Declared after `ioc` because it is built from that executor.
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::shared_ptr<TurnServer> relay;
    std::thread thread;
};

// CHANNEL-NUMBER is big-endian in the first two bytes, followed by two zero bytes. For example,
// 0x4001 becomes 40 01 00 00.
std::string channelNumber(std::uint16_t n) {
    std::string v(4, '\0');
    v[0] = static_cast<char>(n >> 8);
    v[1] = static_cast<char>(n & 0xFF);
    return v;
}

// Big-endian 32-bit encoding, for example 600 becomes 00 00 02 58.
std::string lifetime(std::uint32_t s) {
    std::string v(4, '\0');
    for (int i = 0; i < 4; ++i) v[static_cast<size_t>(i)] = static_cast<char>(s >> (24 - 8 * i));
    return v;
}

// Folds the bytes big-endian, so 00 00 02 58 gives 600. An empty string gives 0, which is what a
// missing LIFETIME reads as.
std::uint32_t u32(const std::string& v) {
    std::uint32_t x = 0;
    for (unsigned char c : v) x = (x << 8) | c;
    return x;
}

}  // namespace

TEST_F(Relay, BindingOnUdpAndTcpNeedsNoCredentials) {
    start();
    Client c(port());
    auto tid = newTid();
    auto r = c.exchange(StunBuilder(Method::Binding, Class::Request, tid).take());
    ASSERT_TRUE(r.msg);
    EXPECT_EQ(r.msg->cls, Class::Success);
    EXPECT_EQ(r.msg->transactionId, tid);
    // The address is XORed with the magic cookie and, for IPv6, with this transaction ID, so
    // decoding needs the request's `tid`.
    auto mapped = decodeXorAddress(r.text(attr::XorMappedAddress), tid);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(*mapped, c.local());

    // The same on TCP, on the same port number.
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    // TCP on the same port number that the UDP listener uses.
    s.connect({asio::ip::make_address("127.0.0.1"), port()});
    std::string req = StunBuilder(Method::Binding, Class::Request, tid).take();
    asio::write(s, asio::buffer(req));
    std::string head(20, '\0');
    asio::read(s, asio::buffer(head));
    // The STUN header is 20 bytes. Bytes 2–3 hold the body length big-endian, excluding the
    // header; for example 00 0C means a 12-byte body.
    std::string body((static_cast<unsigned char>(head[2]) << 8) | static_cast<unsigned char>(head[3]), '\0');
    asio::read(s, asio::buffer(body));
    auto m = parseStun(head + body);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->cls, Class::Success);
}

TEST_F(Relay, ChallengeCredentialsAndNonces) {
    RelaySettings s;
    // A nonce lifetime of zero makes a nonce stale once the clock's second changes.
    s.nonceLifetime = std::chrono::seconds(0);
    start(s);
    Client anonymous(port());
    StunBuilder unsignedAllocate(Method::Allocate, Class::Request, newTid());
    // The explicit length of 4 keeps the embedded zero bytes; 0x11 is 17 (UDP).
    unsignedAllocate.add(attr::RequestedTransport, std::string("\x11\0\0\0", 4));
    auto challenge = anonymous.exchange(unsignedAllocate.take());
    EXPECT_EQ(challenge.errorCode(), 401);
    EXPECT_EQ(challenge.text(attr::Realm), kRealm);
    EXPECT_EQ(challenge.text(attr::Nonce).size(), 32u);

    // Nonces here go stale when the clock's second changes, which may fall
    // between a challenge and the signed request: then the client signs
    // again with the fresh nonce of the 438, as TURN clients do.
    auto allocateFresh = [](Client& c) {
        auto r = c.allocate();
        if (r.errorCode() == 438) {
            c.nonce_ = r.text(attr::Nonce);
            r = c.allocate();
        }
        return r;
    };
    // The nonce is valid but the key differs, so integrity fails and the reply is 401, not 438.
    Client wrongPassword(port(), "relay-user", "not-the-password");
    EXPECT_EQ(allocateFresh(wrongPassword).errorCode(), 401);
    Client otherUser(port(), "Relay-user", "relay-pass-1");  // names compare byte for byte
    EXPECT_EQ(allocateFresh(otherUser).errorCode(), 401);

    // With a nonce lifetime of zero, a nonce is stale one second later.
    Client c(port());
    c.nonce_ = challenge.text(attr::Nonce);
    // 1100 ms guarantees that a second boundary passes after the challenge.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    auto stale = c.allocate();
    EXPECT_EQ(stale.errorCode(), 438);
    EXPECT_FALSE(stale.text(attr::Nonce).empty());
    // A well-formed nonce that the server never issued is also rejected as stale.
    c.nonce_ = "0123456789abcdef0123456789abcdef";  // not one of ours
    EXPECT_EQ(c.allocate().errorCode(), 438);
}

TEST_F(Relay, AllocationRules) {
    RelaySettings s;
    s.minRelayPort = 50300;
    // One relay port means the first allocation exhausts the range.
    s.maxRelayPort = 50300;  // one port: the second client finds none
    start(s);
    Client c(port());
    // 442 rejects a TCP REQUESTED-TRANSPORT.
    EXPECT_EQ(c.allocate(6).errorCode(), 442);
    // 400 is returned when REQUESTED-TRANSPORT is missing.
    EXPECT_EQ(c.signedRequest(Method::Allocate, [](StunBuilder&) {}).errorCode(), 400);
    // 437 is returned for a refresh when no allocation exists yet.
    EXPECT_EQ(c.signedRequest(Method::Refresh, [](StunBuilder&) {}).errorCode(), 437);

    auto tid = newTid();
    auto fill = [](StunBuilder& b) { b.add(attr::RequestedTransport, std::string("\x11\0\0\0", 4)); };
    // The `tid` is kept so the identical request can be resent below.
    auto ok = c.signedRequest(Method::Allocate, fill, tid);
    ASSERT_EQ(ok.errorCode(), 0);
    ASSERT_TRUE(ok.msg);
    EXPECT_EQ(ok.msg->cls, Class::Success);
    auto relayed = decodeXorAddress(ok.text(attr::XorRelayedAddress), tid);
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->address().to_string(), "10.77.0.1");
    EXPECT_EQ(relayed->port(), 50300);
    // 600 seconds is the default lifetime when the request names none.
    EXPECT_EQ(u32(ok.text(attr::Lifetime)), 600u);
    EXPECT_TRUE(ok.msg->find(attr::MessageIntegrity));
    // The success reply is signed with the client's own long-term key.
    EXPECT_TRUE(checkIntegrity(*ok.msg, longTermKey("relay-user", kRealm, "relay-pass-1")));

    // The same transaction ID returns the byte-identical cached reply rather than 437. With a new
    // ID, the next request gets 437 because an allocation already exists.
    EXPECT_EQ(c.signedRequest(Method::Allocate, fill, tid).bytes, ok.bytes);  // a retransmission
    EXPECT_EQ(c.allocate().errorCode(), 437);
    Client other(port());
    // 508 means no relay port is left for a second client.
    EXPECT_EQ(other.allocate().errorCode(), 508);

    auto longer = c.signedRequest(Method::Refresh, [](StunBuilder& b) { b.add(attr::Lifetime, lifetime(5000)); });
    // A request for 5000 seconds is cut to the 3600-second maximum.
    EXPECT_EQ(u32(longer.text(attr::Lifetime)), 3600u);
    EXPECT_EQ(relay->allocationCount(), 1u);
    // A lifetime of zero deletes the allocation and releases its port.
    auto gone = c.signedRequest(Method::Refresh, [](StunBuilder& b) { b.add(attr::Lifetime, lifetime(0)); });
    EXPECT_EQ(gone.errorCode(), 0);
    EXPECT_EQ(relay->allocationCount(), 0u);
    EXPECT_EQ(other.allocate().errorCode(), 0);  // the port is free again
}

TEST_F(Relay, AllocationsExpireOnTheirTimer) {
    RelaySettings s;
    // With both limits at one second, the 1500 ms wait leaves a margin for the timer.
    s.defaultLifetime = std::chrono::seconds(1);
    s.maxLifetime = std::chrono::seconds(1);
    start(s);
    Client c(port());
    ASSERT_EQ(c.allocate().errorCode(), 0);
    EXPECT_EQ(relay->allocationCount(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(relay->allocationCount(), 0u);
}

// Each case is a peer address and the expected code, where 0 means success. Loopback, unspecified,
// multicast, broadcast and IPv4-mapped forms of those get 403. An IPv6 peer on this IPv4
// allocation gets 443.
TEST_F(Relay, PermissionsAndChannelsRefuseTheStationItself) {
    start();
    Client c(port());
    ASSERT_EQ(c.allocate().errorCode(), 0);
    auto permission = [&](const std::string& address) {
        return c.signedRequest(Method::CreatePermission, [&](StunBuilder& b) {
            b.addXorAddress(attr::XorPeerAddress, udp::endpoint(asio::ip::make_address(address), 9));
        });
    };
    struct Case {
        std::string peer;
        int code;
    } cases[] = {
        {"10.1.2.3", 0},          {"127.0.0.1", 403},     {"127.200.0.9", 403}, {"0.0.0.0", 403},
        {"224.0.0.251", 403},     {"255.255.255.255", 403}, {"::ffff:127.0.0.1", 403}, {"::ffff:0.0.0.0", 403},
        {"::1", 403},             {"::", 403},            {"ff02::1", 403},     {"2001:db8::1", 443},
    };
    // Each failure is labelled with its peer address.
    for (const auto& k : cases) EXPECT_EQ(permission(k.peer).errorCode(), k.code) << k.peer;
    // 400 is returned when XOR-PEER-ADDRESS is missing.
    EXPECT_EQ(c.signedRequest(Method::CreatePermission, [](StunBuilder&) {}).errorCode(), 400);

    auto bind = [&](std::uint16_t channel, const std::string& address, std::uint16_t peerPort = 9) {
        return c.signedRequest(Method::ChannelBind, [&](StunBuilder& b) {
            b.add(attr::ChannelNumber, channelNumber(channel));
            b.addXorAddress(attr::XorPeerAddress, udp::endpoint(asio::ip::make_address(address), peerPort));
        });
    };
    // Valid channels run from 0x4000 to 0x7FFF. 0x3FFF and 0x8000 sit just outside that range, and
    // 0x7FFF is its top.
    EXPECT_EQ(bind(0x3FFF, "10.1.2.3").errorCode(), 400);
    EXPECT_EQ(bind(0x8000, "10.1.2.3").errorCode(), 400);
    EXPECT_EQ(bind(0x4000, "127.0.0.1").errorCode(), 403);
    EXPECT_EQ(bind(0x4000, "::ffff:127.0.0.1").errorCode(), 403);
    EXPECT_EQ(bind(0x4000, "10.1.2.3").errorCode(), 0);
    EXPECT_EQ(bind(0x4000, "10.1.2.3").errorCode(), 0);       // refreshing the same binding
    EXPECT_EQ(bind(0x4000, "10.1.2.4").errorCode(), 400);     // the channel is taken by another peer
    EXPECT_EQ(bind(0x4001, "10.1.2.3").errorCode(), 400);     // the peer has its channel
    EXPECT_EQ(bind(0x4001, "10.1.2.3", 10).errorCode(), 0);   // another port is another peer
    EXPECT_EQ(bind(0x7FFF, "10.1.2.5").errorCode(), 0);
}

TEST_F(Relay, UnknownComprehensionRequiredAttributes) {
    start();
    Client c(port());
    StunBuilder b(Method::Binding, Class::Request, newTid());
    // Types below 0x8000 are comprehension-required, so only 0x0042 causes the 420. 0x8042 is
    // ignored.
    b.add(0x0042, "abcd").add(0x8042, "optional");
    auto r = c.exchange(b.take());
    EXPECT_EQ(r.errorCode(), 420);
    // UNKNOWN-ATTRIBUTES lists each type as two big-endian bytes.
    EXPECT_EQ(r.text(attr::UnknownAttributes), std::string("\x00\x42", 2));
}

TEST(RelayStart, FailuresNameTheirStep) {
    test::TempDir dir;
    asio::io_context ioc;
    // Keeps `run()` alive until `Join` stops it.
    auto work = asio::make_work_guard(ioc);
    std::thread runner([&] { ioc.run(); });
    // Its destructor stops and joins the runner on every exit, including an early return from a
    // failed ASSERT.
    struct Join {
        asio::io_context& ioc;
        std::thread& t;
        ~Join() {
            ioc.stop();
            t.join();
        }
    } join{ioc, runner};
    auto base = [] {
        RelaySettings s;
        s.relayAddress = "10.77.0.1";
        s.username = "u";
        s.password = "password";
        s.port = 0;
        return s;
    };
    // Names, out-of-range octets, IPv6 addresses and an empty string are each rejected, and the
    // message ends with the bad value.
    for (std::string bad : {"::1", "relay.example", "10.0.0.256", ""}) {
        auto s = base();
        s.relayAddress = bad;
        auto r = startTurnServer(ioc, s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "TURN relay IP 必须是 IPv4 地址: " + bad);
    }
    {
        auto s = base();
        s.relayAddress = "::ffff:10.1.1.1";  // IPv4-mapped counts as IPv4
        auto r = startTurnServer(ioc, s);
        ASSERT_TRUE(r);
        (*r)->close();
    }
    // Holding this UDP port makes the server's UDP listener fail on the same number.
    udp::socket taken(ioc, udp::endpoint(udp::v4(), 0));
    auto s = base();
    s.port = taken.local_endpoint().port();
    auto r = startTurnServer(ioc, s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("创建 TURN UDP 监听器: ")) << r.error().message;

    s = base();
    s.port = 70000;
    r = startTurnServer(ioc, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "创建 TURN UDP 监听器: listen udp4 0.0.0.0:70000: invalid port");

    s = base();
    // A certificate path that does not exist makes the certificate step fail.
    s.tlsCert = (dir.path / "missing.pem").string();
    r = startTurnServer(ioc, s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("加载 TURN TLS 证书: ")) << r.error().message;

    // Port 0: one number chosen for UDP and TCP alike; nothing stays open after a failure.
    s = base();
    r = startTurnServer(ioc, s);
    ASSERT_TRUE(r);
    auto chosen = (*r)->udpPort();
    EXPECT_NE(chosen, 0);
    // Connecting over TCP to the number that UDP reports shows that the chosen port is open for
    // both.
    asio::ip::tcp::socket probe(ioc);
    boost::system::error_code ec;
    probe.connect({asio::ip::make_address("127.0.0.1"), chosen}, ec);
    EXPECT_FALSE(ec) << ec.message();
    (*r)->close();
}

}  // namespace orx::relay
