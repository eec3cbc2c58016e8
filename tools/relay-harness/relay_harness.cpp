// Runs the station's TURN/STUN relay alone, for the relay tests and the relay
// benchmark: the same code the station starts, without HTTP or database.
//
//   orx-relay-harness --relay-ip 10.77.0.1 --user u --password p [--port 3478]
//                     [--tls-cert c.pem --tls-key k.pem --tls-port 5349]
//                     [--min-port 50000 --max-port 50500] [--threads 1]
// Prints "READY <udp port>" once listening; stops on SIGINT or SIGTERM.
#include <csignal>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "relay/turn_server.hpp"

int main(int argc, char** argv) {
    orx::relay::RelaySettings s;
    int threads = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--relay-ip") s.relayAddress = v;
        else if (k == "--user") s.username = v;
        else if (k == "--password") s.password = v;
        else if (k == "--port") s.port = static_cast<std::uint16_t>(std::stoi(v));
        else if (k == "--tls-cert") s.tlsCert = v;
        else if (k == "--tls-key") s.tlsKey = v;
        else if (k == "--tls-port") s.tlsPort = static_cast<std::uint16_t>(std::stoi(v));
        else if (k == "--min-port") s.minRelayPort = static_cast<std::uint16_t>(std::stoi(v));
        else if (k == "--max-port") s.maxRelayPort = static_cast<std::uint16_t>(std::stoi(v));
        else if (k == "--threads") threads = std::stoi(v);
        else {
            std::cerr << "unknown option " << k << "\n";
            return 2;
        }
    }
    boost::asio::io_context ioc(threads);
    auto relay = orx::relay::startTurnServer(ioc, s);
    if (!relay) {
        std::cerr << relay.error().message << "\n";
        return 1;
    }
    std::cout << "READY " << (*relay)->udpPort() << std::endl;
    boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&](auto, int) {
        std::thread([&] {
            (*relay)->close();
            ioc.stop();
        }).detach();
    });
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
    ioc.run();
    for (auto& t : pool) t.join();
    return 0;
}
