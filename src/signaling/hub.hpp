// The signalling hub: every console, share viewer and device agent holds one
// WebSocket to "/ws". The hub authenticates the connection at the handshake
// (role "admin", "share" or "device"), lets it register one identifier,
// relays offers, answers and candidates under the authorisation matrix, and
// announces devices coming and going.
//
// Threading: each connection's reading, writing and watchdog steps run on
// its own strand. `mutex` guards `clients` and `sessions`; puts
// into another connection's queue happen under it and never block (a full
// queue drops the message or closes the receiver, by message kind).
// RevokeShare must not be called with `mutex` held.
#pragma once
#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "http/request.hpp"
#include "signaling/signal_message.hpp"

namespace orx::signaling {

struct HubOptions {
    std::chrono::steady_clock::duration readTimeout = std::chrono::seconds(60);  // moved only by pongs
    std::chrono::steady_clock::duration pingPeriod = std::chrono::seconds(54);
    std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(10);
    std::size_t queueCapacity = 256;  // messages per connection
    std::size_t readLimit = 65536;    // bytes per message
};

class Client;

class SignalingServer : public std::enable_shared_from_this<SignalingServer> {
public:
    explicit SignalingServer(HubOptions options = {});
    ~SignalingServer();

    // The "/ws" handler: authenticates, upgrades, starts the connection's
    // tasks and returns.
    asio::awaitable<http::Reply> HandleWebSocket(http::Exchange& ex);
    http::Handler handler();

    // Closes every registered viewer connection of a share token.
    void RevokeShare(const std::string& token);

    std::size_t countClients();

    // At stop: closes the network connection of every registered client
    // (under the read lock) and waits, at most two seconds, until done.
    void closeAll();

private:
    friend class Client;

    // One whole message from a connection; false when the connection is to
    // end. Never waits.
    bool handleMessage(const std::shared_ptr<Client>& c, std::string_view text);
    void endConnection(const std::shared_ptr<Client>& c);

    void registerClient(const std::shared_ptr<Client>& c, const SignalMessage& m);
    void addClient(const std::shared_ptr<Client>& c);
    void removeClient(const std::shared_ptr<Client>& c);
    void routeAuthorized(const std::shared_ptr<Client>& sender, SignalMessage m);
    void answerDeviceList(const std::shared_ptr<Client>& asker);
    void notifyWebClientsLocked(std::string_view type, const Client& device);

    HubOptions options_;
    std::shared_mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<Client>> clients;
    // For each web peer, the devices it has sent an "offer" to.
    std::unordered_map<std::string, std::unordered_set<std::string>> sessions;
};

inline constexpr std::string_view kDevicePrefix = "iosClient_";
inline constexpr std::string_view kWebClientPrefix = "webClient_";
inline constexpr std::string_view kWebSharePrefix = "webShare_";

}  // namespace orx::signaling
