// The signalling hub with real WebSocket clients against the real handler:
// roles, registration, the routing matrix, presence, limits, deadlines,
// expiry and share revocation.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <regex>
#include <set>

#include "api/config.hpp"
#include "api/database.hpp"
#include "api/security.hpp"
#include "api/share_grants.hpp"
#include "http/routes.hpp"
#include "signaling/hub.hpp"
#include "support/test_support.hpp"
#include "support/ws_client.hpp"

namespace orx {
namespace {

namespace bj = boost::json;
using test::WsClient;
using Headers = std::map<std::string, std::string>;

// Builds a signalling message by plain concatenation: "to" and "data" are left out when empty, and
// data is inserted unquoted, so callers pass JSON text such as R"({"c":1})" or "1"; nothing is
// escaped, so the other arguments must need no escaping.
std::string msg(const std::string& type, const std::string& from, const std::string& to = "",
                const std::string& data = "") {
    std::string s = R"({"type":")" + type + R"(","from":")" + from + "\"";
    if (!to.empty()) s += R"(,"to":")" + to + "\"";
    if (!data.empty()) s += R"(,"data":)" + data;
    return s + "}";
}

// The fixture can restart the hub with other options; each start gives a fresh hub, a route table
// around it, a share-revocation hook pointing at it and an operator login token.
class Hub : public ::testing::Test {
protected:
    void SetUp() override { start({}); }
    // Shares are cleared both before the previous server stops and after the keys are reinstalled,
    // so no grant from an earlier start survives into the new hub.
    void start(signaling::HubOptions options) {
        api::clearShares();
        stop();
        test::installTestKeys();
        api::clearShares();
        hub = std::make_shared<signaling::SignalingServer>(options);
        // The hook holds only a weak pointer, so it neither keeps a stopped hub alive nor calls
        // into one that is gone.
        std::weak_ptr<signaling::SignalingServer> weak = hub;
        api::setRevokeShareHook([weak](const std::string& t) {
            if (auto h = weak.lock()) h->RevokeShare(t);
        });
        auto handler = http::newHTTPHandler(hub->handler());
        ASSERT_TRUE(handler);
        served = std::make_unique<test::ServedHandler>(std::move(*handler));
        // The token is dereferenced directly, so generation must succeed with the installed keys.
        token = *api::GenerateToken("operator");
    }
    void TearDown() override {
        // Detached first, so any revocation fired while shares are cleared and the server stopped
        // calls nothing.
        api::setRevokeShareHook(nullptr);
        api::clearShares();  // the grants' timers live on the server's io_context
        stop();
    }
    // Connections end on the server's threads; the hub must not outlive the
    // io_context its connections belong to.
    void stop() {
        if (!served) return;
        // Waits up to 200 × 10 ms for every connection to leave before the server and then the hub
        // are destroyed.
        hub->closeAll();
        for (int i = 0; i < 200 && hub->countClients() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        served.reset();
        hub.reset();
    }
    unsigned short port() const { return served->port(); }
    Headers bearer() const { return {{"Authorization", "Bearer " + token}}; }

    // Each helper opens a WebSocket in one role, checks the 101 upgrade, registers the id and
    // waits until the hub has counted it: admin through the access_token query, device through the
    // device key header plus any extra headers, viewer through a share query.
    std::unique_ptr<WsClient> admin(const std::string& id) {
        auto c = std::make_unique<WsClient>(port(), "/ws?access_token=" + token);
        EXPECT_EQ(c->status(), 101);
        c->send(msg("register", id));
        waitRegistered(id);
        return c;
    }
    std::unique_ptr<WsClient> device(const std::string& id, Headers extra = {}) {
        // The key overwrites any caller-supplied value under the same name.
        extra["X-ORX-Device-Key"] = test::kDeviceKeyHex;
        auto c = std::make_unique<WsClient>(port(), "/ws", extra);
        EXPECT_EQ(c->status(), 101);
        c->send(msg("register", id));
        waitRegistered(id);
        return c;
    }
    std::unique_ptr<WsClient> viewer(const std::string& query, const std::string& id) {
        auto c = std::make_unique<WsClient>(port(), "/ws?" + query);
        EXPECT_EQ(c->status(), 101);
        c->send(msg("register", id));
        waitRegistered(id);
        return c;
    }
    // Registration is observable through the device list of a probe console.
    void waitRegistered(const std::string& id) {
        // Polls up to 100 × 10 ms until the hub counts more clients than ids already recorded,
        // then records this id; an id already recorded returns at once. It relies on recorded ids
        // still being connected, so a test whose client leaves must erase its id, as the
        // reconnection test does.
        for (int i = 0; i < 100; ++i) {
            if (registered.count(id) || hub->countClients() > registered.size()) {
                registered.insert(id);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << id << " did not register";
    }
    // The batch flag picks the batch endpoint; the token is read from the reply, which must be
    // 200.
    std::string share(const std::string& body, bool batch = false) {
        auto r = test::request(port(), "POST", batch ? "/api/share/batch/generate" : "/api/share/generate", bearer(), body);
        EXPECT_EQ(r.status, 200) << r.body;
        return std::string(bj::parse(r.body).at("token").as_string());
    }
    bj::value nextJson(WsClient& c, int ms = 2000) {
        auto m = c.next(ms);
        // No message in time yields a null value, so a following .at() throws and fails the test.
        if (!m) return nullptr;
        return bj::parse(*m);
    }
    // Sends `sentinel` and expects it to be the next message `receiver` gets:
    // then nothing sent before it reached the receiver.
    void expectNothingBefore(WsClient& sender, WsClient& receiver, const std::string& sentinel) {
        sender.send(sentinel);
        auto got = receiver.next();
        ASSERT_TRUE(got);
        // Only the data fields are compared, since the hub rewrites "from" to the sender's
        // registered id.
        EXPECT_EQ(bj::parse(*got).at("data"), bj::parse(sentinel).at("data"));
    }

    std::shared_ptr<signaling::SignalingServer> hub;
    std::unique_ptr<test::ServedHandler> served;
    std::string token;
    // Ids believed registered, compared against the hub's client count by waitRegistered.
    std::set<std::string> registered;
};

}  // namespace

TEST_F(Hub, RoleDecisionAtTheHandshake) {
    std::string single = share(R"({"clientId":"iosClient_a","shareHours":1})");
    std::string batch = share(R"({"devices":[{"clientId":"iosClient_a"}],"shareHours":1})", true);
    // Same origin here means the address and port the client connects to, matching the Host header
    // it sends.
    const std::string origin = "http://127.0.0.1:" + std::to_string(port());
    struct Case {
        std::string name, target;
        Headers headers;
        int status;
    } cases[] = {
        {"nothing", "/ws", {}, 401},
        {"bearer", "/ws", bearer(), 101},
        {"access_token query", "/ws?access_token=" + token, {}, 101},
        {"broken token", "/ws?access_token=x.y.z", {}, 401},
        {"device key", "/ws", {{"X-ORX-Device-Key", test::kDeviceKeyHex}}, 101},
        {"wrong device key, valid token", "/ws?access_token=" + token, {{"X-ORX-Device-Key", "00"}}, 101},
        {"single share", "/ws?share_token=" + single, {}, 101},
        {"batch share", "/ws?batch_share_token=" + batch, {}, 101},
        {"batch token as single", "/ws?share_token=" + batch, {}, 401},
        {"unknown share with valid token", "/ws?share_token=0123&access_token=" + token, bearer(), 401},
        {"both share keys", "/ws?share_token=" + single + "&batch_share_token=" + batch, {}, 401},
        {"same origin", "/ws", {{"Authorization", "Bearer " + token}, {"Origin", origin}}, 101},
        {"other origin", "/ws", {{"Authorization", "Bearer " + token}, {"Origin", "http://localhost:1"}}, 403},
        {"null origin", "/ws", {{"Authorization", "Bearer " + token}, {"Origin", "null"}}, 403},
    };
    // A bearer or access_token login, the device key or a share token each upgrade; a wrong device
    // key does not hurt a valid token; a present share parameter decides alone, so an unknown one
    // fails even beside a valid login, a batch token under the single key fails and both keys
    // together fail; a foreign or "null" Origin gets 403.
    for (const auto& c : cases) {
        WsClient ws(port(), c.target, c.headers);
        EXPECT_EQ(ws.status(), c.status) << c.name;
        if (c.status == 401) EXPECT_EQ(ws.body(), "Unauthorized\n") << c.name;
        // The 403 carries the plain Forbidden body and advertises Sec-WebSocket-Version 13.
        if (c.status == 403) {
            EXPECT_EQ(ws.body(), "Forbidden\n");
            EXPECT_EQ(ws.responseHeaders().at("sec-websocket-version"), "13");
        }
    }
    // Not a WebSocket handshake at all, but authenticated: 400.
    auto plain = test::request(port(), "GET", "/ws", bearer());
    // Authentication is checked first: a logged-in GET without upgrade headers gets 400, an
    // anonymous one 401.
    EXPECT_EQ(plain.status, 400);
    EXPECT_EQ(plain.body, "Bad Request\n");
    EXPECT_EQ(test::request(port(), "GET", "/ws").status, 401);
}

// Device connections must register an id starting with iosClient_, even the bare prefix; console
// connections are accepted with webShare_ and refused with the device prefix; ids are capped at
// 200 bytes ("webClient_" is 10, plus 190 is 200, plus 191 is 201); a missing from is refused; key
// names match in any case.
TEST_F(Hub, RegistrationRules) {
    struct Case {
        std::string name;
        bool asDevice;
        std::string registration;
        bool accepted;
    } cases[] = {
        {"device prefix alone", true, msg("register", "iosClient_"), true},
        {"device with web id", true, msg("register", "webClient_x"), false},
        {"console with share prefix", false, msg("register", "webShare_x"), true},
        {"console with device id", false, msg("register", "iosClient_y"), false},
        {"200 bytes", false, msg("register", "webClient_" + std::string(190, 'a')), true},
        {"201 bytes", false, msg("register", "webClient_" + std::string(191, 'a')), false},
        {"no from", false, R"({"type":"register"})", false},
        {"case of keys is free", true, R"({"TYPE":"register","From":"iosClient_k"})", true},
    };
    for (const auto& c : cases) {
        // The previous case's connection leaves asynchronously.
        for (int i = 0; i < 100 && hub->countClients() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Each case starts from an empty hub, so the count afterwards shows whether this
        // registration took.
        size_t before = hub->countClients();
        ASSERT_EQ(before, 0u);
        WsClient ws(port(), c.asDevice ? "/ws" : "/ws?access_token=" + token,
                    c.asDevice ? Headers{{"X-ORX-Device-Key", test::kDeviceKeyHex}} : Headers{});
        ASSERT_EQ(ws.status(), 101);
        ws.send(c.registration);
        if (c.accepted) {
            // Acceptance is seen as the count rising by one within a second while the socket stays
            // open.
            for (int i = 0; i < 100 && hub->countClients() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(hub->countClients(), before + 1) << c.name;
            EXPECT_FALSE(ws.closed()) << c.name;
        } else {
            EXPECT_TRUE(ws.waitClosed()) << c.name;
            // A refused registration ends the TCP connection without a close frame, which the
            // client reports as code 0.
            EXPECT_EQ(ws.closeCode(), 0) << c.name;  // closed without a close frame
            EXPECT_EQ(hub->countClients(), before) << c.name;
        }
    }
}

TEST_F(Hub, DuplicateIdentifiersAndReRegistration) {
    auto console = admin("webClient_c");
    auto first = device("iosClient_dup", {{"X-Forwarded-For", "10.1.1.1"}});
    // The console's first message announces the device with its id and the address taken from
    // X-Forwarded-For.
    auto connected = nextJson(*console);
    EXPECT_EQ(connected.at("type"), "ios_client_connected");
    EXPECT_EQ(connected.at("data"), bj::parse(R"({"id":"iosClient_dup","ip":"10.1.1.1"})"));

    // A second connection claiming a registered id is closed, and the count stays at two: the
    // console and the first device.
    WsClient second(port(), "/ws", {{"X-ORX-Device-Key", test::kDeviceKeyHex}});
    second.send(msg("register", "iosClient_dup"));
    EXPECT_TRUE(second.waitClosed());
    EXPECT_EQ(hub->countClients(), 2u);

    // Same identifier again: nothing changes; another one: ignored.
    first->send(msg("register", "iosClient_dup"));
    first->send(msg("register", "iosClient_other"));
    console->send(msg("get_ios_clients", "webClient_c"));
    auto list = nextJson(*console);
    // The first message after the list request is the list itself, so neither repeated
    // registration announced anything, and the device keeps its original id.
    EXPECT_EQ(list.at("type"), "ios_clients_list");  // no second "connected" came before it
    EXPECT_EQ(list.at("data"), bj::parse(R"({"clients":[{"id":"iosClient_dup","ip":"10.1.1.1"}]})"));
    EXPECT_FALSE(first->closed());
}

TEST_F(Hub, RoutingMatrix) {
    auto a = admin("webClient_A");
    auto b = admin("webClient_B");
    auto d1 = device("iosClient_1");
    auto d2 = device("iosClient_2");
    std::string grant = share(R"({"clientId":"iosClient_1","shareHours":1})");
    auto s = viewer("share_token=" + grant, "webClient_S");
    // Connected but never registered; its messages must be dropped.
    WsClient unregistered(port(), "/ws?access_token=" + token);
    // Drains the announcements of devices and viewers, each read waiting 300 ms for the next.
    for (auto* c : {a.get(), b.get(), s.get()}) {
        while (c->next(300)) {  // the connection announcements
        }
    }

    // Dropped: candidate before offer, answers from consoles, console to console,
    // device offer, device to device, device answer without an offer, unregistered.
    a->send(msg("candidate", "webClient_A", "iosClient_1", R"({"c":"early"})"));
    a->send(msg("answer", "webClient_A", "iosClient_1", R"({"c":"answer"})"));
    unregistered.send(msg("offer", "webClient_U", "iosClient_1", R"({"c":"unregistered"})"));
    s->send(msg("offer", "webClient_S", "iosClient_2", R"({"c":"outside grant"})"));
    // Message types are matched by exact case, unlike key names.
    b->send(msg("Offer", "webClient_B", "iosClient_1", R"({"c":"capital type"})"));
    // This offer, sent with a false from, must be the first thing d1 receives, proving the five
    // messages before it were dropped; it also opens A's session with iosClient_1.
    expectNothingBefore(*a, *d1, msg("offer", "webClient_fake", "iosClient_1", R"({"sdp":"o1"})"));

    d1->send(msg("offer", "iosClient_1", "webClient_A", R"({"c":"device offer"})"));
    d1->send(msg("answer", "iosClient_1", "iosClient_2", R"({"c":"to device"})"));
    d1->send(msg("answer", "iosClient_1", "webClient_B", R"({"c":"B never offered"})"));
    d2->send(msg("answer", "iosClient_2", "webClient_A", R"({"c":"A never offered to 2"})"));
    // The answer to A passes because A's offer above went through; as the first thing A receives
    // it shows the four device messages before it were dropped.
    expectNothingBefore(*d1, *a, msg("answer", "iosClient_1", "webClient_A", R"({"sdp":"a1"})"));

    // Relayed messages carry the sender's real identifier.
    a->send(msg("candidate", "someone", "iosClient_1", R"({"c":1})"));
    auto relayed = nextJson(*d1);
    EXPECT_EQ(relayed, bj::parse(R"({"type":"candidate","from":"webClient_A","to":"iosClient_1","data":{"c":1}})"));
    // A null data value and an absent data key are both relayed as sent, compared as raw text.
    a->send(R"({"type":"candidate","from":"webClient_A","to":"iosClient_1","data":null})");
    EXPECT_EQ(*d1->next(), R"({"type":"candidate","from":"webClient_A","to":"iosClient_1","data":null})");
    a->send(R"({"type":"candidate","from":"webClient_A","to":"iosClient_1"})");
    EXPECT_EQ(*d1->next(), R"({"type":"candidate","from":"webClient_A","to":"iosClient_1"})");

    // The share viewer reaches its device only; candidates need its own offer.
    s->send(msg("candidate", "webClient_S", "iosClient_1", R"({"c":"early"})"));
    // The viewer's candidate before its own offer is dropped, which this sentinel offer shows;
    // after the offer, candidates flow in both directions.
    expectNothingBefore(*s, *d1, msg("offer", "webClient_S", "iosClient_1", R"({"sdp":"s1"})"));
    s->send(msg("candidate", "webClient_S", "iosClient_1", R"({"c":"s"})"));
    EXPECT_EQ(nextJson(*d1).at("data"), bj::parse(R"({"c":"s"})"));
    d1->send(msg("candidate", "iosClient_1", "webClient_S", R"({"c":"to viewer"})"));
    EXPECT_EQ(nextJson(*s).at("from"), "iosClient_1");

    // Invalid JSON is skipped and the connection keeps working.
    a->send("{not json");
    a->send(msg("candidate", "webClient_A", "iosClient_1", R"({"c":"after"})"));
    EXPECT_EQ(nextJson(*d1).at("data"), bj::parse(R"({"c":"after"})"));
    // Nothing else reached the other peers.
    EXPECT_FALSE(b->next(200));
    EXPECT_FALSE(d2->next(200));
}

TEST_F(Hub, DeviceListAndAnnouncementsRespectGrants) {
    auto console = admin("webClient_c");
    console->send(msg("get_ios_clients", "webClient_c"));
    // With no device registered the list is null rather than an empty array.
    EXPECT_EQ(nextJson(*console).at("data"), bj::parse(R"({"clients":null})"));

    // The whole X-Forwarded-For value is kept as the address; without the header the socket's
    // loopback address is reported.
    auto d1 = device("iosClient_1", {{"X-Forwarded-For", "192.0.2.1, 198.51.100.2"}});
    EXPECT_EQ(nextJson(*console).at("data"), bj::parse(R"({"id":"iosClient_1","ip":"192.0.2.1, 198.51.100.2"})"));
    auto d2 = device("iosClient_2");
    EXPECT_EQ(nextJson(*console).at("data"), bj::parse(R"({"id":"iosClient_2","ip":"127.0.0.1"})"));

    std::string single = share(R"({"clientId":"iosClient_1","shareHours":1})");
    std::string batch = share(R"({"devices":[{"clientId":"iosClient_2"},{"clientId":"iosClient_3"}],"shareHours":1})", true);
    auto sv = viewer("share_token=" + single, "webClient_single");
    auto bv = viewer("batch_share_token=" + batch, "webShare_batch");
    // Viewers see only connected devices in their grant: iosClient_3 is in the batch grant but not
    // yet registered, so the batch list holds only iosClient_2.
    sv->send(msg("get_ios_clients", "x"));
    auto list = nextJson(*sv);
    // The reply is addressed to the viewer's registered id, whatever from it sent.
    EXPECT_EQ(list.at("to"), "webClient_single");
    EXPECT_EQ(list.at("data"), bj::parse(R"({"clients":[{"id":"iosClient_1","ip":"192.0.2.1, 198.51.100.2"}]})"));
    bv->send(msg("get_ios_clients", "x"));
    EXPECT_EQ(nextJson(*bv).at("data"), bj::parse(R"({"clients":[{"id":"iosClient_2","ip":"127.0.0.1"}]})"));
    // Devices get no list; d1's silence is checked at the end.
    d1->send(msg("get_ios_clients", "iosClient_1"));  // devices get no list

    // Device 3's arrival is announced to the console and to the batch viewer whose grant names it,
    // but not to the single viewer.
    auto d3 = device("iosClient_3");
    EXPECT_EQ(nextJson(*console).at("data").at("id"), "iosClient_3");
    EXPECT_EQ(nextJson(*bv).at("data").at("id"), "iosClient_3");
    d3.reset();
    // The departure notice comes from "server" and is addressed to each recipient by its id.
    auto gone = nextJson(*console);
    EXPECT_EQ(gone.at("type"), "ios_client_disconnected");
    EXPECT_EQ(gone.at("from"), "server");
    EXPECT_EQ(gone.at("to"), "webClient_c");
    EXPECT_EQ(nextJson(*bv).at("type"), "ios_client_disconnected");
    EXPECT_FALSE(sv->next(200));  // the single viewer never saw device 3
    EXPECT_FALSE(d1->next(200));
}

TEST_F(Hub, ConsoleDepartureAndReconnection) {
    auto d1 = device("iosClient_1");
    auto d2 = device("iosClient_2");
    auto a = admin("webClient_A");
    a->send(msg("offer", "webClient_A", "iosClient_1", R"({"sdp":1})"));
    ASSERT_TRUE(d1->next());
    a.reset();
    // Every device hears of the console's departure, including iosClient_2, which never had a
    // session with it.
    for (auto* d : {d1.get(), d2.get()})
        EXPECT_EQ(nextJson(*d), bj::parse(R"({"type":"peer_disconnected","from":"server","data":{"peerId":"webClient_A"}})"));
    for (int i = 0; i < 100 && hub->countClients() != 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The old id is dropped from the recorded set so waitRegistered can see the new connection
    // counted.
    registered.erase("webClient_A");
    auto again = admin("webClient_A");
    // The old offer is forgotten: the device's answer waits for a new one.
    d1->send(msg("answer", "iosClient_1", "webClient_A", R"({"old":true})"));
    again->send(msg("offer", "webClient_A", "iosClient_1", R"({"sdp":2})"));
    ASSERT_TRUE(d1->next());
    expectNothingBefore(*d1, *again, msg("answer", "iosClient_1", "webClient_A", R"({"new":true})"));
}

TEST_F(Hub, MessageSizeLimit) {
    auto d1 = device("iosClient_1");
    auto a = admin("webClient_A");
    // The offer opens the session first so candidates can be routed.
    a->send(msg("offer", "webClient_A", "iosClient_1", "1"));
    ASSERT_TRUE(d1->next());
    // Exactly 65536 bytes passes, one more ends the connection with 1009.
    std::string head = R"({"type":"candidate","from":"webClient_A","to":"iosClient_1","data":")";
    // Header text plus filler plus the closing quote and brace makes exactly 65536 bytes, which
    // the device receives unchanged.
    std::string fits = head + std::string(65536 - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(fits.size(), 65536u);
    a->send(fits);
    auto got = d1->next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 65536u);
    // One more filler character gives 65537 bytes, which closes the sender with code 1009.
    a->send(head + std::string(65536 - head.size() - 1, 'x') + "\"}");
    EXPECT_TRUE(a->waitClosed());
    EXPECT_EQ(a->closeCode(), 1009);
}

// Frames as clients may send them: a message in fragments with a ping
// between them, answered with a pong; a close frame answered with the same
// code before the stream ends; frames no client may send end the connection
// with 1002.
TEST_F(Hub, FramesFromClients) {
    auto d = device("iosClient_f");
    // A raw peer that writes frames itself and never answers pings on its own.
    test::SilentWsPeer peer(port(), "/ws?access_token=" + token);
    ASSERT_TRUE(peer.upgraded());
    peer.sendText(msg("register", "webClient_f"));
    std::string offer = msg("offer", "webClient_f", "iosClient_f", R"({"sdp":")" + std::string(300, 's') + R"("})");
    peer.sendFrame(0x01, offer.substr(0, 100));    // text, more to come
    peer.sendFrame(0x89, "p1");                      // a ping between the fragments
    peer.sendFrame(0x00, offer.substr(100, 100));  // continuation
    peer.sendFrame(0x80, offer.substr(200));       // final continuation
    // The pong arrives while the text message is still incomplete, echoing the ping's payload.
    auto pong = peer.readFrame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->first, 0x8A);
    EXPECT_EQ(pong->payload, "p1");
    auto got = d->next();
    ASSERT_TRUE(got);
    EXPECT_EQ(bj::parse(*got), bj::parse(offer));

    ASSERT_EQ(hub->countClients(), 2u);
    // The close payload starts with the two-byte code, followed by a reason.
    peer.sendFrame(0x88, std::string("\x0F\xA0", 2) + "bye");  // 4000
    auto echo = peer.readFrame();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->first, 0x88);
    // The echo repeats the code only, without the reason.
    EXPECT_EQ(echo->payload, std::string("\x0F\xA0", 2));
    EXPECT_FALSE(peer.readFrame(1000));  // then the end of the stream
    // Ending the stream removed the peer, leaving only the device.
    EXPECT_EQ(hub->countClients(), 1u);

    struct Bad {
        const char* name;
        unsigned char first;
        std::string payload;
        bool masked = true;
    } bad[] = {
        {"unmasked", 0x81, msg("get_ios_clients", "x"), false},
        {"continuation without a start", 0x80, "x"},
        {"reserved bit", 0xC1, "x"},
        {"reserved opcode", 0x83, "x"},
        {"close with a one-byte payload", 0x88, "x"},
        {"close with a reserved code", 0x88, std::string("\x03\xED", 2)},  // 1005
    };
    // Each bad frame goes on a fresh connection, since the server answers with a close frame
    // carrying 1002 and then ends the stream.
    for (const auto& b : bad) {
        test::SilentWsPeer p(port(), "/ws?access_token=" + token);
        ASSERT_TRUE(p.upgraded()) << b.name;
        p.sendFrame(b.first, b.payload, b.masked);
        auto close = p.readFrame();
        ASSERT_TRUE(close) << b.name;
        EXPECT_EQ(close->first, 0x88) << b.name;
        EXPECT_EQ(close->payload, std::string("\x03\xEA", 2)) << b.name;  // 1002
        EXPECT_FALSE(p.readFrame(1000)) << b.name;
    }
    // Protocol errors on other connections leave the device's connection open.
    EXPECT_FALSE(d->closed());
}

// A burst to one connection arrives whole and in order, however the hub
// gathers its messages into sends.
TEST_F(Hub, BurstsArriveInOrder) {
    auto d = device("iosClient_b");
    auto a = admin("webClient_b");
    // The offer opens the session so the device's candidates are relayed back.
    a->send(msg("offer", "webClient_b", "iosClient_b", "0"));
    ASSERT_TRUE(d->next());
    constexpr int kBurst = 250;  // within one queue
    for (int i = 1; i <= kBurst; ++i)
        d->send(msg("candidate", "iosClient_b", "webClient_b", std::to_string(i) + std::string(i % 7 == 0 ? 2000 : 0, ' ')));
    for (int i = 1; i <= kBurst; ++i) {
        auto got = a->next();
        ASSERT_TRUE(got) << i;
        EXPECT_EQ(bj::parse(*got).at("data"), bj::value(i)) << i;
    }
}

TEST_F(Hub, SilentPeersAreDroppedAtTheReadDeadline) {
    signaling::HubOptions o;
    // Pings every 200 ms against an 800 ms read deadline.
    o.readTimeout = std::chrono::milliseconds(800);
    o.pingPeriod = std::chrono::milliseconds(200);
    start(o);
    // A peer that answers pings stays (the client's reader answers them).
    auto healthy = device("iosClient_ok");
    // This peer never answers pings.
    test::SilentWsPeer silent(port(), "/ws", {{"X-ORX-Device-Key", test::kDeviceKeyHex}});
    ASSERT_TRUE(silent.upgraded());
    auto start = std::chrono::steady_clock::now();
    // Messages do not move the deadline; only pongs would.
    silent.sendText(msg("register", "iosClient_silent"));
    // Messages go out every 150 ms, three times, while the deadline runs.
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        silent.sendText(msg("get_ios_clients", "x"));
    }
    EXPECT_TRUE(silent.waitClosed(3000));
    auto waited = std::chrono::steady_clock::now() - start;
    // The close must come no sooner than 100 ms before the 800 ms deadline and well before 2500
    // ms.
    EXPECT_GE(waited, std::chrono::milliseconds(700));
    EXPECT_LT(waited, std::chrono::milliseconds(2500));
    // Another second, longer than the deadline, shows the device that answers pings stays and is
    // the only client left.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_FALSE(healthy->closed());
    EXPECT_EQ(hub->countClients(), 1u);
}

// A console that stops reading is closed by the write deadline (long
// before the read deadline) once its socket buffers are full; the device
// sending to it stays.
TEST_F(Hub, StalledWritesEndAtTheWriteDeadline) {
    signaling::HubOptions o;
    // Read and ping periods of 30 s mean only the 400 ms write deadline can end the stalled
    // console within the test.
    o.readTimeout = std::chrono::seconds(30);
    o.pingPeriod = std::chrono::seconds(30);
    o.writeTimeout = std::chrono::milliseconds(400);
    start(o);
    auto d = device("iosClient_d");
    // This console registers and offers but never reads what is sent to it.
    test::SilentWsPeer stuck(port(), "/ws?access_token=" + token);
    ASSERT_TRUE(stuck.upgraded());
    stuck.sendText(msg("register", "webClient_stuck"));
    stuck.sendText(msg("offer", "webClient_stuck", "iosClient_d", R"({"sdp":"v=0"})"));
    ASSERT_TRUE(d->next());  // the offer: the session exists
    ASSERT_EQ(hub->countClients(), 2u);
    auto started = std::chrono::steady_clock::now();
    // Up to 250 candidates of about 60 KB each, roughly 15 MB, are sent until the console is gone,
    // to fill the socket buffers.
    std::string filler(60000, 'c');
    for (int i = 0; i < 250 && hub->countClients() == 2; ++i)
        d->send(msg("candidate", "iosClient_d", "webClient_stuck", "\"" + filler + "\""));
    // Polls up to 5 s for the hub to drop the console.
    for (int i = 0; i < 500 && hub->countClients() == 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(hub->countClients(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    EXPECT_FALSE(d->closed());
}

TEST_F(Hub, ExpiredLoginClosesAnIdleConsole) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A token signed here with an expiry two seconds from now, under the test keys installed at
    // start.
    std::string shortToken = api::signToken(R"({"alg":"HS256","typ":"JWT"})",
                                            R"({"username":"op","exp":)" + std::to_string(now + 2) + "}");
    WsClient ws(port(), "/ws?access_token=" + shortToken);
    ASSERT_EQ(ws.status(), 101);
    ws.send(msg("register", "webClient_short"));
    // Not closed within half a second but closed within four, though the console stays idle; no
    // close frame is sent, so the code is 0.
    EXPECT_FALSE(ws.waitClosed(500));
    EXPECT_TRUE(ws.waitClosed(4000));
    EXPECT_EQ(ws.closeCode(), 0);
}

TEST_F(Hub, RevocationClosesOnlyThatTokensViewers) {
    auto d1 = device("iosClient_1");
    std::string t1 = share(R"({"clientId":"iosClient_1","shareHours":2})");
    std::string t2 = share(R"({"clientId":"iosClient_1","shareHours":2})");
    auto v1 = viewer("share_token=" + t1, "webClient_v1");
    auto v2 = viewer("share_token=" + t2, "webClient_v2");
    // t1 is named twice but counts as one deleted grant.
    auto del = test::request(port(), "DELETE", "/api/shares", bearer(), R"({"tokens":[")" + t1 + R"(",")" + t1 + R"("]})");
    EXPECT_EQ(del.status, 200);
    EXPECT_EQ(del.body, "{\"deleted\":1,\"success\":true}\n");
    EXPECT_TRUE(v1->waitClosed());
    // The device is told of the revoked viewer's departure.
    EXPECT_EQ(nextJson(*d1).at("data"), bj::parse(R"({"peerId":"webClient_v1"})"));
    EXPECT_FALSE(v2->closed());
    // The share info endpoint refuses the revoked token while the other grant stays valid.
    EXPECT_EQ(test::request(port(), "GET", "/api/share/info?share_token=" + t1).status, 401);
    EXPECT_EQ(test::request(port(), "GET", "/api/share/info?share_token=" + t2).status, 200);
    // An unregistered viewer of a revoked grant cannot register any more.
    WsClient late(port(), "/ws?share_token=" + t2);
    ASSERT_EQ(late.status(), 101);
    // Calling RevokeShare directly also closes registered viewers, through the hook set in
    // start().
    api::RevokeShare(t2);
    EXPECT_TRUE(v2->waitClosed());
    late.send(msg("register", "webClient_late"));
    // Registering under a revoked grant closes the connection.
    EXPECT_TRUE(late.waitClosed());
}

TEST_F(Hub, ShareEndpoints) {
    struct Case {
        std::string method, path, body;
        bool auth;
        int status;
        std::string reply;
    } cases[] = {
        {"POST", "/api/share/generate", R"({"clientId":"iosClient_a","shareHours":1})", false, 401, "Unauthorized\n"},
        {"GET", "/api/share/generate", "", true, 405, "Method not allowed\n"},
        {"POST", "/api/share/generate", "", true, 400, "Invalid request\n"},
        {"POST", "/api/share/generate", R"({"clientId":"iosClient_a","shareHours":1.5})", true, 400, "Invalid request\n"},
        {"POST", "/api/share/generate", R"({"clientId":"iosClient_a","shareHours":0})", true, 400, "Invalid share duration or device\n"},
        {"POST", "/api/share/generate", R"({"clientId":"iosClient_a","shareHours":721})", true, 400, "Invalid share duration or device\n"},
        {"POST", "/api/share/generate", R"({"clientId":"","shareHours":1})", true, 400, "Invalid share duration or device\n"},
        {"POST", "/api/share/batch/generate", R"({"devices":[],"shareHours":1})", true, 400, "Invalid devices or duration\n"},
        {"POST", "/api/share/batch/generate", R"({"devices":[{"clientId":"a"}],"shareHours":721})", true, 400, "Invalid devices or duration\n"},
        {"POST", "/api/share/batch/generate", R"({"devices":[{"clientId":"a"},{"clientId":")" + std::string(201, 'x') + R"("}],"shareHours":1})", true, 400, "Invalid device\n"},
        {"POST", "/api/share/batch/generate", R"({"devices":[{"clientId":"a"}],"shareHours":1,"pad":")" + std::string(1 << 20, ' ') + "\"}", true, 400, "Invalid devices or duration\n"},
        {"PUT", "/api/shares", "", true, 405, "Method not allowed\n"},
        {"DELETE", "/api/shares", "{}", true, 400, "Invalid deletion request\n"},
        {"DELETE", "/api/shares", R"({"tokens":[]})", true, 400, "Invalid deletion request\n"},
        {"DELETE", "/api/shares", R"({"all":true,"token":"x"})", true, 400, "Invalid deletion request\n"},
        {"DELETE", "/api/shares", R"({"tokens":["a",""]})", true, 400, "Invalid token\n"},
        {"DELETE", "/api/shares", R"({"all":true})", true, 200, "{\"deleted\":0,\"success\":true}\n"},
        {"GET", "/api/shares", "", true, 200, "{\"shares\":[]}\n"},
        {"GET", "/api/share/info", "", false, 401, "Invalid or expired share token\n"},
        {"POST", "/api/share/batch/info", "", false, 405, "Method not allowed\n"},
        {"GET", "/api/share/batch/info?batch_share_token=nope", "", false, 401, "Invalid or expired batch share\n"},
    };
    // shareHours must be a whole number from 1 to 720; an empty clientId, an empty device list, a
    // clientId over 200 bytes or an empty token is refused, and so is a body padded past 1 MiB; a
    // deletion must name tokens, a token or all, and all cannot be combined with a token; the info
    // endpoints need no login, only a valid share token, and refuse a wrong method before that.
    for (const auto& c : cases) {
        auto r = test::request(port(), c.method, c.path, c.auth ? bearer() : Headers{}, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 80);
        EXPECT_EQ(r.body, c.reply) << c.method << " " << c.path;
    }

    // iosClient_a appears twice; the batch info below keeps its first entry and drops the second.
    auto made = test::request(port(), "POST", "/api/share/batch/generate", bearer(),
                              R"({"devices":[{"clientId":"iosClient_a","deviceName":"甲"},{"clientId":"iosClient_b","deviceName":""},)"
                              R"({"clientId":"iosClient_a","deviceName":"again"},{"clientId":"iosClient_c","deviceName":"丙"}],"shareHours":720})");
    ASSERT_EQ(made.status, 200);
    // Only the batch reply forbids caching; the single reply carries no Cache-Control.
    EXPECT_EQ(made.header("cache-control"), "no-store");
    auto batchToken = std::string(bj::parse(made.body).at("token").as_string());
    // Tokens are 32 characters; the reply holds success, the token and a console URL with the
    // token in its query.
    EXPECT_EQ(batchToken.size(), 32u);
    EXPECT_EQ(made.body, "{\"success\":true,\"token\":\"" + batchToken + "\",\"url\":\"/share/batch?batch_share_token=" + batchToken + "\"}\n");
    auto single = test::request(port(), "POST", "/api/share/generate", bearer(), R"({"clientId":"iosClient_a","deviceName":"<甲>","shareHours":1})");
    EXPECT_EQ(single.header("cache-control"), "");
    auto singleToken = std::string(bj::parse(single.body).at("token").as_string());

    auto info = test::request(port(), "GET", "/api/share/info?share_token=" + singleToken);
    ASSERT_EQ(info.status, 200);
    auto infoDoc = bj::parse(info.body);
    EXPECT_EQ(infoDoc.at("deviceName"), "<甲>");
    EXPECT_NE(info.body.find("\\u003c甲\\u003e"), std::string::npos);
    // Each info endpoint refuses the other kind of token.
    EXPECT_EQ(test::request(port(), "GET", "/api/share/info?share_token=" + batchToken).status, 401);
    auto binfo = test::request(port(), "GET", "/api/share/batch/info?batch_share_token=" + batchToken);
    ASSERT_EQ(binfo.status, 200);
    auto bdoc = bj::parse(binfo.body);
    EXPECT_EQ(bdoc.at("devices"), bj::parse(R"([{"clientId":"iosClient_a","deviceName":"甲"},{"clientId":"iosClient_b","deviceName":""},{"clientId":"iosClient_c","deviceName":"丙"}])"));
    auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // expireTime is in epoch milliseconds and must lie within 5 s of now plus 720 × 3600 × 1000.
    EXPECT_NEAR(static_cast<double>(bdoc.at("expireTime").as_int64() - nowMs), 720.0 * 3600 * 1000, 5000.0);
    EXPECT_EQ(test::request(port(), "GET", "/api/share/batch/info?share_token=" + singleToken).status, 401);

    auto list = test::request(port(), "GET", "/api/shares", bearer());
    auto rows = bj::parse(list.body).at("shares").as_array();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("token").as_string(), singleToken);  // newest first
    // The batch row joins its device names with a separator, the empty name leaving two separators
    // in a row.
    EXPECT_EQ(rows[1].at("deviceName"), "甲、、丙");
    EXPECT_EQ(rows[1].at("url").as_string(), "/share/batch?batch_share_token=" + batchToken);
    EXPECT_FALSE(rows[0].as_object().contains("devices"));
    std::vector<std::string> keys;
    for (auto& kv : rows[1].as_object()) keys.emplace_back(kv.key());
    // The batch row's key order is fixed, with devices first.
    EXPECT_EQ(keys, (std::vector<std::string>{"devices", "startTime", "clientId", "deviceName", "expireTime", "token", "url"}));
    std::string start(rows[0].at("startTime").as_string());
    // startTime is RFC 3339 in local time, with a fraction only when nonzero and its trailing
    // zeros dropped, ending in Z or an offset.
    EXPECT_TRUE(std::regex_match(start, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?(Z|[+-]\d\d:\d\d))"))) << start;

    auto del = test::request(port(), "DELETE", "/api/shares", bearer(), R"({"token":")" + singleToken + R"(","tokens":["never-existed"]})");
    // The reply counts both tokens named, though only the single grant existed; the list that
    // follows holds just the batch grant.
    EXPECT_EQ(del.body, "{\"deleted\":2,\"success\":true}\n");
    EXPECT_EQ(bj::parse(test::request(port(), "GET", "/api/shares", bearer()).body).at("shares").as_array().size(), 1u);
}

TEST(ShareGrants, ExpiryFollowsTheSteadyClock) {
    api::clearShares();
    boost::asio::io_context idle;  // never run: the revocation timers stay silent
    // Builds a grant whose wall-clock and steady end times both lie the given span ahead, negative
    // for one already past.
    auto make = [](std::chrono::steady_clock::duration left) {
        api::ShareTokenData g;
        g.ClientId = "iosClient_x";
        g.StartTime = std::chrono::system_clock::now();
        g.ExpireTime = g.StartTime + left;
        g.startSteady = std::chrono::steady_clock::now();
        g.expireSteady = g.startSteady + left;
        return g;
    };
    api::storeGrant("past", make(-std::chrono::milliseconds(1)), idle.get_executor());
    api::storeGrant("future", make(std::chrono::hours(1)), idle.get_executor());
    std::vector<std::string> revoked;
    api::setRevokeShareHook([&](const std::string& t) { revoked.push_back(t); });
    // Storing does not check expiry: the past grant is still found until a check touches it.
    EXPECT_TRUE(api::lookupGrant("past"));
    EXPECT_FALSE(api::CheckToken("past"));  // the check revokes it
    EXPECT_FALSE(api::lookupGrant("past"));
    EXPECT_EQ(revoked, std::vector<std::string>{"past"});
    EXPECT_TRUE(api::CheckToken("future"));
    // RequestShare takes the single token first and the batch token second; a single grant is
    // accepted only in the first place, and giving both fails.
    EXPECT_FALSE(api::RequestShare("", "future").ok);  // a single grant under the batch key
    EXPECT_TRUE(api::RequestShare("future", "").ok);
    EXPECT_FALSE(api::RequestShare("future", "future").ok);
    api::setRevokeShareHook(nullptr);
    api::clearShares();
}

TEST(ShareGrants, TokensAndTimes) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto t = api::GenerateSecureToken();
        // 50 tokens, each 32 lowercase hex characters and all distinct.
        EXPECT_TRUE(std::regex_match(t, std::regex("[0-9a-f]{32}")));
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 50u);
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
    // tzset makes the TZ change take effect for local-time conversion; 120000000 ns is 0.12 s,
    // printed as two digits with trailing zeros dropped, followed by the +08:00 offset.
    auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) + std::chrono::nanoseconds(120000000);
    EXPECT_EQ(api::rfc3339Local(t), "2023-11-15T06:13:20.12+08:00");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // Under UTC the offset is written as Z and a whole second gets no fraction; TZ is unset
    // afterwards so later tests see the default zone.
    EXPECT_EQ(api::rfc3339Local(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))), "2023-11-14T22:13:20Z");
    ::unsetenv("TZ");
    ::tzset();
}

}  // namespace orx
