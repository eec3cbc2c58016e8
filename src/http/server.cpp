#include "http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>

#include "http/reply.hpp"
#include "util/log.hpp"
#include "util/workers.hpp"

namespace orx::http {

using asio::ip::tcp;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

struct HttpServer::Conn {
    std::unique_ptr<beast::tcp_stream> stream;
    asio::any_io_executor executor;
};

HttpServer::HttpServer(asio::io_context& ioc, Handler handler, Options options)
    : ioc_(ioc), handler_(std::move(handler)), options_(options) {}

tcp::acceptor bindListener(asio::io_context& ioc, unsigned short port, boost::system::error_code& ec) {
    tcp::acceptor a(ioc);
    for (auto proto : {tcp::v6(), tcp::v4()}) {
        ec.clear();
        a.open(proto, ec);
        if (ec) continue;
        a.set_option(asio::socket_base::reuse_address(true), ec);
        if (proto == tcp::v6()) a.set_option(asio::ip::v6_only(false), ec);
        a.bind(tcp::endpoint(proto, port), ec);
        if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) return a;
        auto failure = ec;
        boost::system::error_code ignored;
        a.close(ignored);
        ec = failure;
        // Only a missing IPv6 stack falls back to IPv4; a port in use is final.
        if (ec != asio::error::address_family_not_supported && ec != asio::error::operation_not_supported) break;
    }
    return a;
}

void HttpServer::serve(tcp::acceptor listener, std::function<void(std::string)> onStopped) {
    std::lock_guard lock(mu_);
    acceptor_ = std::make_unique<tcp::acceptor>(std::move(listener));
    onStopped_ = std::move(onStopped);
    asio::co_spawn(acceptor_->get_executor(), acceptLoop(), asio::detached);
}

void HttpServer::close() {
    std::set<std::shared_ptr<Conn>> conns;
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        closed_ = true;
        conns.swap(conns_);
    }
    // Sockets are closed on their own executors; the caller (the host's stop,
    // never a network thread) waits until that happened, at most two seconds.
    struct Barrier {
        std::mutex mu;
        std::condition_variable cv;
        size_t left;
    };
    auto barrier = std::make_shared<Barrier>();
    barrier->left = conns.size() + (acceptor_ ? 1 : 0);
    auto done = [barrier] {
        std::lock_guard lock(barrier->mu);
        if (--barrier->left == 0) barrier->cv.notify_all();
    };
    if (acceptor_) {
        asio::post(acceptor_->get_executor(), [a = acceptor_.get(), self = shared_from_this(), done] {
            boost::system::error_code ignored;
            a->close(ignored);
            done();
        });
    }
    for (auto& c : conns) {
        asio::post(c->executor, [c, done] {
            if (c->stream) {
                boost::system::error_code ignored;
                c->stream->socket().close(ignored);
            }
            done();
        });
    }
    std::unique_lock lock(barrier->mu);
    barrier->cv.wait_for(lock, std::chrono::seconds(2), [&] { return barrier->left == 0; });
}

asio::awaitable<void> HttpServer::acceptLoop() {
    auto self = shared_from_this();
    std::chrono::milliseconds backoff{0};
    for (;;) {
        auto strand = asio::make_strand(ioc_);
        auto [ec, socket] = co_await acceptor_->async_accept(strand, tuple);
        if (ec) {
            {
                std::lock_guard lock(mu_);
                if (closed_) co_return;
            }
            if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                ec == asio::error::connection_aborted) {
                // Temporary: wait a little and go on accepting.
                backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
                asio::steady_timer t(ioc_, backoff);
                co_await t.async_wait(tuple);
                continue;
            }
            if (onStopped_) onStopped_("accept tcp: " + ec.message());
            co_return;
        }
        backoff = std::chrono::milliseconds(0);
        auto conn = std::make_shared<Conn>();
        conn->executor = strand;
        // Small messages (signalling, JSON answers) must not wait for the
        // peer's delayed ACK.
        boost::system::error_code nodelay;
        socket.set_option(tcp::no_delay(true), nodelay);
        conn->stream = std::make_unique<beast::tcp_stream>(std::move(socket));
        {
            std::lock_guard lock(mu_);
            if (closed_) co_return;
            conns_.insert(conn);
        }
        asio::co_spawn(strand, session(conn), asio::detached);
    }
}

namespace {

// The body of a streamed request. A body with a Content-Length is read
// straight from the socket into the handler's buffer (bytes that came with
// the header first), so each byte is copied once on its way in; a chunked
// body goes through Beast's buffer_body parser.
class StreamedBody final : public BodyReader {
public:
    StreamedBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, bhttp::request_parser<bhttp::string_body>&& header)
        : stream_(stream), buffer_(buffer), parser(std::move(header)) {
        parser.body_limit(boost::none);
        if (auto len = parser.content_length()) length_ = *len;
        // Neither chunked nor a length: a request without a body.
        if (!parser.chunked()) left_ = parser.is_done() ? 0 : length_.value_or(0);
    }

    asio::awaitable<std::size_t> read(std::span<char> buf, boost::system::error_code& ec) override {
        ec.clear();
        if (buf.empty()) co_return 0;
        if (!parser.chunked()) co_return co_await readSized(buf, ec);
        // A chunk header alone yields no body bytes: go on until some arrive.
        while (!parser.is_done()) {
            auto& body = parser.get().body();
            body.data = buf.data();
            body.size = buf.size();
            body.more = true;
            auto [e, n] = co_await bhttp::async_read_some(stream_, buffer_, parser, tuple);
            std::size_t got = buf.size() - body.size;
            if (e == bhttp::error::need_buffer) e = {};
            if (e) {
                ec = e;
                co_return 0;
            }
            if (got > 0) co_return got;
        }
        co_return 0;
    }
    bool done() const override { return parser.chunked() ? parser.is_done() : left_ == 0; }
    std::optional<std::uint64_t> contentLength() const override { return length_; }

private:
    asio::awaitable<std::size_t> readSized(std::span<char> buf, boost::system::error_code& ec) {
        if (left_ == 0) co_return 0;
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left_));
        if (buffer_.size() > 0) {
            std::size_t n = asio::buffer_copy(asio::buffer(buf.data(), want), buffer_.data());
            buffer_.consume(n);
            left_ -= n;
            co_return n;
        }
        auto [e, n] = co_await stream_.async_read_some(asio::buffer(buf.data(), want), tuple);
        if (e == asio::error::eof && n == 0) e = bhttp::error::partial_message;
        if (e && n == 0) {
            ec = e;
            co_return 0;
        }
        left_ -= n;
        co_return n;
    }

    beast::tcp_stream& stream_;
    beast::flat_buffer& buffer_;
    std::optional<std::uint64_t> length_;
    std::uint64_t left_ = 0;  // body bytes not read yet (Content-Length bodies)

public:
    bhttp::request_parser<bhttp::buffer_body> parser;
};

void cork(tcp::socket& socket, bool on) {
    int v = on ? 1 : 0;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
}

// Sends the body of a file answer after its header: text pieces with a
// write on the network thread, the file's bytes with sendfile(2) on the
// worker pool, because sendfile reads the file and may wait for the disk,
// which the network thread never does. The socket is non-blocking: a pool
// run stops when it is full (or after kSendPerRun bytes, so one download
// cannot hold a pool thread for long), and the connection waits for room
// on its strand, so other connections go on meanwhile. The pool writes
// through a descriptor of its own, so a connection closed meanwhile cannot
// leave it writing to a reused number, and it shares the ownership of the
// file for the same reason. False when the connection failed or
// the file ended early (its length was promised: the connection must close).
constexpr std::uint64_t kSendPerRun = 8 << 20;

struct SendRun {
    std::uint64_t sent = 0;
    int error = 0;  // 0: stopped at the run's limit; EAGAIN: the socket is full
};

asio::awaitable<bool> sendPieces(tcp::socket& socket, std::shared_ptr<const FileSend> file) {
    const FileSend& f = *file;
    // The mode Asio keeps for its own asynchronous calls; its synchronous
    // ones are not affected.
    boost::system::error_code ec;
    socket.native_non_blocking(true, ec);
    if (ec) co_return false;
    auto out = std::shared_ptr<int>(new int(::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0)), [](int* fd) {
        if (*fd >= 0) ::close(*fd);
        delete fd;
    });
    if (*out < 0) co_return false;
    for (const auto& p : f.pieces) {
        if (!p.text.empty()) {
            auto [e, n] = co_await asio::async_write(socket, asio::buffer(p.text), tuple);
            if (e) co_return false;
        }
        std::uint64_t offset = p.offset, left = p.length;
        while (left > 0) {
            auto run = [out, file, offset, want = std::min(left, kSendPerRun)] {
                SendRun r;
                off_t at = static_cast<off_t>(offset);
                while (r.sent < want) {
                    ssize_t n = ::sendfile(*out, file->fd, &at, want - r.sent);
                    if (n > 0) {
                        r.sent += static_cast<std::uint64_t>(n);
                        continue;
                    }
                    if (n < 0 && errno == EINTR) continue;
                    r.error = n < 0 ? errno : EIO;  // 0 bytes: the file ended early
                    break;
                }
                return r;
            };
            SendRun r = co_await runOn(workerPool().get_executor(), run);
            offset += r.sent;
            left -= r.sent;
            if (r.error == EAGAIN || r.error == EWOULDBLOCK) {
                auto [e] = co_await socket.async_wait(tcp::socket::wait_write, tuple);
                if (e) co_return false;
            } else if (r.error != 0) {
                co_return false;
            }
        }
    }
    co_return true;
}

}  // namespace

asio::awaitable<void> HttpServer::session(std::shared_ptr<Conn> conn) {
    auto self = shared_from_this();
    beast::flat_buffer buffer;
    try {
        for (;;) {
            if (!conn->stream) break;
            auto& stream = *conn->stream;
            stream.expires_after(options_.readHeaderTimeout);
            bhttp::request_parser<bhttp::string_body> parser;
            parser.header_limit(1u << 20);
            // The body limit depends on the route (streamed uploads have
            // their own), so it is applied once the header is known.
            parser.body_limit(boost::none);
            auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, tuple);
            if (ec) {
                if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                    ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
                    stream.expires_after(options_.readHeaderTimeout);
                    std::string bad = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                      "Connection: close\r\n\r\n400 Bad Request";
                    co_await asio::async_write(stream, asio::buffer(bad), tuple);
                }
                break;
            }
            stream.expires_never();
            auto& header = parser.get();
            if (auto it = header.find(field::expect);
                it != header.end() && beast::iequals(it->value(), "100-continue") && !parser.is_done()) {
                static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
                auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(cont), tuple);
                if (wec) break;
            }
            // Origin form ("/path?query", where "//x" is a path, not an
            // authority), else absolute form.
            std::string_view rawTarget(header.target().data(), header.target().size());
            auto target = rawTarget.starts_with('/') ? boost::urls::parse_origin_form(rawTarget)
                                                     : boost::urls::parse_uri_reference(rawTarget);
            std::string path, rawQuery;
            if (target) {
                path = std::string(target->path());
                if (path.empty()) path = "/";
                rawQuery = std::string(target->encoded_query());
            }
            std::unique_ptr<StreamedBody> streamed;
            if (target && options_.streamsBody && options_.streamsBody(path)) {
                streamed = std::make_unique<StreamedBody>(stream, buffer, std::move(parser));
            } else if (!parser.is_done()) {
                auto length = parser.content_length();
                const std::uint64_t limit = options_.bodyLimit;
                boost::system::error_code bec;
                if (length && *length > limit) {
                    bec = bhttp::error::body_limit;
                } else {
                    parser.body_limit(limit);
                    auto [rec, bn] = co_await bhttp::async_read(stream, buffer, parser, tuple);
                    bec = rec;
                }
                if (bec == bhttp::error::body_limit) {
                    Request r = parser.release();
                    r.keep_alive(false);
                    auto gen = plainError(r, status::payload_too_large, "http: request body too large");
                    co_await beast::async_write(stream, std::move(gen), tuple);
                    break;
                }
                if (bec) break;
            }
            Exchange ex;
            if (streamed) {
                ex.req.base() = streamed->parser.get().base();
                ex.body = streamed.get();
            } else {
                ex.req = parser.release();
            }
            boost::system::error_code rec;
            ex.remote = stream.socket().remote_endpoint(rec);
            if (!target) {
                ex.req.keep_alive(false);
                auto gen = plainError(ex.req, status::bad_request, "400 Bad Request");
                co_await beast::async_write(stream, std::move(gen), tuple);
                break;
            }
            ex.path = std::move(path);
            ex.rawQuery = std::move(rawQuery);
            ex.stream = &conn->stream;
            Reply reply = co_await handler_(ex);
            if (!conn->stream) {
                // Taken over by the handler (WebSocket): no longer ours.
                std::lock_guard lock(mu_);
                conns_.erase(conn);
                co_return;
            }
            if (!reply) break;
            bool keep = reply->keep_alive();
            // The rest of a body the handler left unread would be taken for
            // the next request: answer, then close.
            if (streamed && !streamed->done()) keep = false;
            // A file answer goes out in full segments, its header with its
            // first bytes (as nginx's tcp_nopush); uncorking sends the rest.
            if (ex.sendFile) cork(stream.socket(), true);
            auto [wec, wn] = co_await beast::async_write(stream, std::move(*reply), tuple);
            if (wec) break;
            if (ex.sendFile) {
                bool sent = co_await sendPieces(stream.socket(), ex.sendFile);
                cork(stream.socket(), false);
                if (!sent) break;
            }
            if (!keep) break;
        }
    } catch (const std::exception& e) {
        log::f("HTTP 连接处理出错: {}", e.what());
    }
    if (conn->stream) {
        boost::system::error_code ignored;
        conn->stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
        conn->stream->socket().close(ignored);
    }
    std::lock_guard lock(mu_);
    conns_.erase(conn);
}

}  // namespace orx::http
