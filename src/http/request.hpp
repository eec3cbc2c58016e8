// The types every HTTP handler sees. A handler gets the exchange (the request
// and what the server knows about its connection) and returns the answer as a
// message generator, so any body type can be sent (strings, spans over the
// embedded console, files). A handler that takes the connection over (the
// WebSocket upgrade) returns no answer.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orx {
namespace asio = boost::asio;
}

namespace orx::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using status = bhttp::status;
using field = bhttp::field;
using verb = bhttp::verb;

using Request = bhttp::request<bhttp::string_body>;

// The body of a request whose route reads it itself (see streamsBody): the
// server has read only the header and hands the rest over piece by piece.
// Lives as long as the handler runs; used from the connection's strand only.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    // Reads the next bytes of the body (Content-Length or chunked) into
    // `buf`; 0 with no error at the end of the body. On failure (the client
    // closed the connection, a malformed chunk) `ec` is set.
    virtual asio::awaitable<std::size_t> read(std::span<char> buf, boost::system::error_code& ec) = 0;
    // True once the whole body has been read.
    virtual bool done() const = 0;
    // The announced Content-Length, when there is one.
    virtual std::optional<std::uint64_t> contentLength() const = 0;
};

// The paths whose handlers read their own body (uploads); defined with the
// route table. For them the server reads only the header, leaves `req.body()`
// empty and sets Exchange::body. A connection is kept open after such a
// request only when the handler read the body to its end.
bool streamsBody(std::string_view path);
using Reply = std::optional<bhttp::message_generator>;

// The body of a file answer as the server sends it after the answer's
// header: pieces of an open file, each preceded by text (the part headers
// of multipart/byteranges). The header already carries the Content-Length
// of all of it. The server sends the file's bytes with sendfile(2), so
// they never pass through the station's memory.
struct FilePiece {
    std::string text;          // sent before the file's bytes
    std::uint64_t offset = 0;  // then `length` bytes of the file from `offset`
    std::uint64_t length = 0;
};
struct FileSend {
    FileSend() = default;
    FileSend(const FileSend&) = delete;
    FileSend& operator=(const FileSend&) = delete;
    ~FileSend();
    int fd = -1;  // owned
    std::vector<FilePiece> pieces;
    std::uint64_t size() const;
};

struct Exchange {
    Request req;
    std::string path;      // decoded URL path
    std::string rawQuery;  // encoded query, without "?"
    asio::ip::tcp::endpoint remote;
    // The connection, for handlers that take it over; set to nullptr by them.
    std::unique_ptr<beast::tcp_stream>* stream = nullptr;
    // Set (and req.body() left empty) when the route reads its own body.
    BodyReader* body = nullptr;
    // Set by a handler whose answer is the header of a file answer: the
    // server sends these bytes after it (see serveContent).
    std::shared_ptr<FileSend> sendFile;

    // First value of a query parameter, decoded; empty when absent.
    std::string query(std::string_view name) const;
    // First value of a request header; empty when absent.
    std::string header(std::string_view name) const;
};

using Handler = std::function<asio::awaitable<Reply>(Exchange&)>;

// Every value of a query parameter in an encoded query, decoded, in order;
// and the first of them (empty when absent).
std::vector<std::string> queryValues(std::string_view rawQuery, std::string_view name);
std::string firstQueryValue(std::string_view rawQuery, std::string_view name);

}  // namespace orx::http
