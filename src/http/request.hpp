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

#include <functional>
#include <optional>
#include <string>
#include <string_view>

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
using Reply = std::optional<bhttp::message_generator>;

struct Exchange {
    Request req;
    std::string path;      // decoded URL path
    std::string rawQuery;  // encoded query, without "?"
    asio::ip::tcp::endpoint remote;
    // The connection, for handlers that take it over; set to nullptr by them.
    std::unique_ptr<beast::tcp_stream>* stream = nullptr;

    // First value of a query parameter, decoded; empty when absent.
    std::string query(std::string_view name) const;
    // First value of a request header; empty when absent.
    std::string header(std::string_view name) const;
};

using Handler = std::function<asio::awaitable<Reply>(Exchange&)>;

}  // namespace orx::http
