// A WebSocket client for tests: a real Beast client whose reader thread
// collects every message, so a test can wait for the next one with a
// time limit; and a raw client that completes the handshake and then never
// reads (so it never answers a ping).
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace orx::test {

class WsClient {
public:
    // Connects to ws://127.0.0.1:port + target with extra headers.
    WsClient(unsigned short port, const std::string& target, const std::map<std::string, std::string>& headers = {});
    ~WsClient();

    int status() const { return status_; }  // 101 when upgraded
    const std::string& body() const { return body_; }
    const std::map<std::string, std::string>& responseHeaders() const { return responseHeaders_; }

    void send(const std::string& text);
    // The next message, or nullopt after `ms` or once the connection ended.
    std::optional<std::string> next(int ms = 2000);
    // Waits until the server ended the connection (true) or `ms` passed.
    bool waitClosed(int ms = 3000);
    bool closed();
    // The close code the server sent, 0 when it closed without a close frame.
    int closeCode();
    void closeWith(unsigned short code);

private:
    void readLoop();
    void writeNext();

    boost::asio::io_context ioc_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    int status_ = 0;
    std::string body_;
    std::map<std::string, std::string> responseHeaders_;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> inbox_;
    std::deque<std::string> outbox_;  // on the client's thread
    bool ended_ = false;
    int closeCode_ = 0;
};

// Completes the handshake by hand and then writes and reads single frames
// only when asked, so it never answers pings by itself.
class SilentWsPeer {
public:
    SilentWsPeer(unsigned short port, const std::string& target, const std::map<std::string, std::string>& headers = {});
    bool upgraded() const { return upgraded_; }
    bool sendText(const std::string& text);  // a masked text frame
    // A frame with this first byte (FIN, reserved bits, opcode) and payload,
    // masked unless `masked` is false.
    bool sendFrame(unsigned char first, const std::string& payload, bool masked = true);
    struct Frame {
        unsigned char first = 0;
        std::string payload;
    };
    // The next frame from the server, or nullopt after `ms` or at the end.
    std::optional<Frame> readFrame(int ms = 2000);
    // True once the server closed the connection, within `ms`.
    bool waitClosed(int ms);

private:
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::socket socket_;
    bool upgraded_ = false;
};

}  // namespace orx::test
