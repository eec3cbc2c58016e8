// The built-in TURN/STUN relay: answers STUN Binding on UDP, TCP and TLS and
// runs TURN allocations (UDP relays on ports 50000-50500) for the one
// configured user, with long-term credentials in a fixed realm.
//
// Threading: every socket, timer and table of one relay lives on one strand,
// so nothing inside needs a lock. close() may be called from any thread.
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "util/error.hpp"

namespace orx::relay {

// The realm: a fixed text in the form of a local host name.
inline constexpr const char* kRealm = "orx-station.local";

struct RelaySettings {
    std::string relayAddress;  // announced IPv4 relay address, as configured
    std::string realm = kRealm;
    std::string username;
    std::string password;
    std::int64_t port = 3478;  // UDP and TCP; 0 lets the system choose (one number for both)
    std::string tlsCert;        // PEM files; a TLS listener when either is set
    std::string tlsKey;
    std::int64_t tlsPort = 0;  // 0: 5349
    std::uint16_t minRelayPort = 50000;
    std::uint16_t maxRelayPort = 50500;
    std::chrono::seconds defaultLifetime{600};
    std::chrono::seconds maxLifetime{3600};
    std::chrono::seconds permissionLifetime{300};
    std::chrono::seconds channelLifetime{600};
    std::chrono::seconds nonceLifetime{3600};
};

class TurnServer {
public:
    virtual ~TurnServer() = default;
    // Stops every listener and ends every allocation; waits (at most two
    // seconds) until done when called from outside the relay's strand.
    virtual void close() = 0;
    virtual std::uint16_t udpPort() const = 0;
    virtual std::uint16_t tlsPort() const = 0;
    // Live allocations (for tests and benchmarks).
    virtual std::size_t allocationCount() = 0;
};

// Opens the listeners and starts serving, in the order and with the failure
// texts the station shows. Nothing stays open after a failure.
Result<std::shared_ptr<TurnServer>> startTurnServer(boost::asio::io_context& ioc, const RelaySettings& settings);

// Peers a relay never reaches: loopback, unspecified, multicast and broadcast
// addresses, also in IPv4-mapped IPv6 form.
bool forbiddenPeer(const boost::asio::ip::address& address);

}  // namespace orx::relay
