// The HTTP/1.1 server: serves one handler on a bound listener. Each
// connection runs as a coroutine on a strand of its own; reading a request's
// header has a 10-second time-out, nothing else does. close() stops accepting
// and closes every connection at once without waiting for open requests;
// connections a handler has taken over (WebSocket) are no longer the
// server's.
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "http/request.hpp"

namespace orx::http {

class HttpServer : public std::enable_shared_from_this<HttpServer> {
public:
    struct Options {
        std::chrono::steady_clock::duration readHeaderTimeout = std::chrono::seconds(10);
        std::uint64_t bodyLimit = 64ull << 20;
        // Paths whose handlers read the body themselves (Exchange::body); the
        // body limit above does not apply to them.
        std::function<bool(std::string_view path)> streamsBody = &http::streamsBody;
    };

    HttpServer(asio::io_context& ioc, Handler handler, Options options);
    HttpServer(asio::io_context& ioc, Handler handler) : HttpServer(ioc, std::move(handler), Options{}) {}

    // Starts serving on the listener. onStopped gets the error text when
    // serving ends for any reason other than close().
    void serve(asio::ip::tcp::acceptor listener, std::function<void(std::string)> onStopped);
    void close();

    struct Conn;

private:
    asio::awaitable<void> acceptLoop();
    asio::awaitable<void> session(std::shared_ptr<Conn> conn);

    asio::io_context& ioc_;
    Handler handler_;
    Options options_;
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
    std::function<void(std::string)> onStopped_;
    std::mutex mu_;
    std::set<std::shared_ptr<Conn>> conns_;
    bool closed_ = false;
};

// Binds a listener on all interfaces (dual-stack when IPv6 is available).
asio::ip::tcp::acceptor bindListener(asio::io_context& ioc, unsigned short port, boost::system::error_code& ec);

}  // namespace orx::http
