/*
 * Provides two WebSocket clients for tests. WsClient performs Beast's handshake synchronously in
 * its constructor, then moves all stream work onto a reader thread that runs its own io_context.
 * There readLoop keeps one read pending and pushes each message into inbox_ under mu_, waking next
 * and waitClosed through cv_. send, closeWith and the destructor post their work to that
 * io_context, so only the reader thread touches the stream; outbox_ queues writes so only one is
 * in flight at a time. SilentWsPeer writes the upgrade request and frames by hand on a plain
 * socket and reads only when a test calls it.
 */
#include "support/ws_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

namespace orx::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

WsClient::WsClient(unsigned short port, const std::string& target, const std::map<std::string, std::string>& headers)
    : ws_(ioc_) {
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // The decorator adds the caller's headers to the upgrade request.
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (auto& [k, v] : headers) req.set(k, v);
    }));
    // 1 << 22 is 4194304 bytes (4 MiB); a longer message makes the read fail, which ends the
    // connection.
    ws_.read_message_max(1 << 22);
    websocket::response_type res;
    beast::error_code ec;
    // The error_code overload keeps a refused upgrade from throwing; the response is still filled
    // in, so status, body and headers can be checked.
    ws_.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
    status_ = res.result_int();
    body_ = res.body().empty() ? "" : std::string(res.body());
    for (auto& f : res) {
        std::string name(f.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        responseHeaders_[name] = std::string(f.value());
    }
    // No reader thread starts after a failed upgrade; ended_ lets next and waitClosed return at
    // once.
    if (ec || status_ != 101) {
        ended_ = true;
        return;
    }
    // readLoop queues the first read before run starts. run returns only once no work is left,
    // that is after the read has failed and pending writes have finished.
    reader_ = std::thread([this] {
        readLoop();
        ioc_.run();
    });
}

WsClient::~WsClient() {
    if (reader_.joinable()) {
        // Closing the socket makes the pending read fail, so readLoop stops re-arming and run
        // returns; the close is posted because the stream belongs to the reader thread.
        asio::post(ioc_, [this] {
            beast::error_code ec;
            beast::get_lowest_layer(ws_).socket().close(ec);
        });
        reader_.join();
    }
}

// Everything after the handshake runs on the client's own thread: one read
// always pending, writes queued one at a time.
void WsClient::readLoop() {
    // The shared_ptr copy in the handler keeps the buffer alive until the read completes.
    auto buf = std::make_shared<beast::flat_buffer>();
    ws_.async_read(*buf, [this, buf](beast::error_code ec, std::size_t) {
        std::lock_guard lock(mu_);
        if (ec) {
            // ws_.reason() holds the code from the server's close frame; any other error leaves
            // closeCode_ at 0.
            if (ec == websocket::error::closed) closeCode_ = ws_.reason().code;
            ended_ = true;
            cv_.notify_all();
            return;
        }
        inbox_.push_back(beast::buffers_to_string(buf->data()));
        cv_.notify_all();
        // Re-arming keeps one read always pending; the post runs readLoop after this handler
        // returns.
        asio::post(ioc_, [this] { readLoop(); });
    });
}

void WsClient::send(const std::string& text) {
    asio::post(ioc_, [this, text] {
        // outbox_ is touched only on the reader thread, so it needs no lock; text is copied into
        // the lambda.
        outbox_.push_back(text);
        // A size of 1 means no write is in flight; otherwise the running write's completion
        // handler starts the next one.
        if (outbox_.size() == 1) writeNext();
    });
}

void WsClient::writeNext() {
    ws_.text(true);
    // The buffer refers to outbox_.front(), which stays valid because the entry is popped only in
    // the completion handler, and push_back on a deque does not invalidate references to elements.
    ws_.async_write(asio::buffer(outbox_.front()), [this](beast::error_code ec, std::size_t) {
        outbox_.pop_front();
        if (!ec && !outbox_.empty()) writeNext();
        // After an error the queue is dropped; a later send starts writing again because the queue
        // then holds one entry.
        if (ec) outbox_.clear();
    });
}

std::optional<std::string> WsClient::next(int ms) {
    std::unique_lock lock(mu_);
    // Messages already queued are still returned after the connection ended, because the inbox is
    // checked before ended_.
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !inbox_.empty() || ended_; });
    if (inbox_.empty()) return std::nullopt;
    auto m = std::move(inbox_.front());
    inbox_.pop_front();
    return m;
}

bool WsClient::waitClosed(int ms) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return ended_; });
}

bool WsClient::closed() {
    std::lock_guard lock(mu_);
    return ended_;
}

int WsClient::closeCode() {
    std::lock_guard lock(mu_);
    return closeCode_;
}

void WsClient::closeWith(unsigned short code) {
    // The completion is ignored. The server's answering close frame ends the pending read with
    // closed, which records its code and sets ended_.
    asio::post(ioc_, [this, code] { ws_.async_close(websocket::close_reason(code), [](beast::error_code) {}); });
}

SilentWsPeer::SilentWsPeer(unsigned short port, const std::string& target, const std::map<std::string, std::string>& headers)
    : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // The key is fixed and the server's accept header is never checked; only the status line
    // decides.
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    for (auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    req += "\r\n";
    asio::write(socket_, asio::buffer(req));
    std::string response;
    beast::error_code ec;
    // The error is ignored; a failed read leaves the response without the 101 prefix, so upgraded_
    // stays false.
    asio::read_until(socket_, asio::dynamic_buffer(response), "\r\n\r\n", ec);
    upgraded_ = response.starts_with("HTTP/1.1 101");
}

// 0x81 sets FIN with opcode 1, a complete text frame.
bool SilentWsPeer::sendText(const std::string& text) { return sendFrame(0x81, text); }

bool SilentWsPeer::sendFrame(unsigned char first, const std::string& payload, bool masked) {
    std::string frame(1, static_cast<char>(first));
    const char maskBit = masked ? static_cast<char>(0x80) : 0;
    // Payloads under 126 bytes fit the length into the second byte. Longer ones use marker 126
    // with a 16-bit big-endian length, so 300 bytes masked give 0xFE, 0x01, 0x2C.
    if (payload.size() < 126) {
        frame += static_cast<char>(maskBit | static_cast<char>(payload.size()));
    } else {
        frame += static_cast<char>(maskBit | 126);
        frame += static_cast<char>((payload.size() >> 8) & 0xFF);
        frame += static_cast<char>(payload.size() & 0xFF);
    }
    if (masked) frame.append(4, '\0');  // a zero mask leaves the payload as it is
    frame += payload;
    beast::error_code ec;
    asio::write(socket_, asio::buffer(frame), ec);
    return !ec;
}

std::optional<SilentWsPeer::Frame> SilentWsPeer::readFrame(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Non-blocking reads let each attempt be checked against the deadline instead of blocking past
    // it.
    socket_.non_blocking(true);
    // Reads exactly n bytes, or fails at the time limit or the end.
    auto readExactly = [&](unsigned char* out, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            if (std::chrono::steady_clock::now() >= end) return false;
            beast::error_code ec;
            std::size_t r = socket_.read_some(asio::buffer(out + got, n - got), ec);
            // would_block means no data yet, so the loop sleeps 5 ms and tries again.
            if (ec == asio::error::would_block) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            if (ec) return false;
            got += r;
        }
        return true;
    };
    unsigned char head[2];
    if (!readExactly(head, 2)) return std::nullopt;
    // Frames from the server carry no mask, so the mask bit is dropped and no masking key is read.
    std::uint64_t len = head[1] & 0x7F;
    if (len >= 126) {
        unsigned char ext[8];
        // Marker 126 is followed by a 2-byte length and 127 by an 8-byte one, both big-endian:
        // bytes 0x01 0x2C give 300.
        std::size_t extLen = len == 126 ? 2 : 8;
        if (!readExactly(ext, extLen)) return std::nullopt;
        len = 0;
        for (std::size_t i = 0; i < extLen; ++i) len = (len << 8) | ext[i];
    }
    Frame f;
    f.first = head[0];
    f.payload.resize(len);
    // An empty payload, such as an empty ping, skips the read.
    if (len && !readExactly(reinterpret_cast<unsigned char*>(f.payload.data()), len)) return std::nullopt;
    return f;
}

bool SilentWsPeer::waitClosed(int ms) {
    // Drain what the server sends (pings) until it closes or the time is up.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    socket_.non_blocking(true);
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
        beast::error_code ec;
        // Received data is thrown away; any error other than would_block, end-of-file included,
        // counts as closed.
        socket_.read_some(asio::buffer(buf), ec);
        if (ec == asio::error::would_block) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        if (ec) return true;
    }
    return false;
}

}  // namespace orx::test
