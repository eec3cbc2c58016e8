// Answers shared by the record endpoints: every reply starts as JSON; errors
// are plain error replies.
#pragma once
#include <boost/json/object.hpp>

#include "http/reply.hpp"
#include "util/json.hpp"

namespace orx::api {

// {"message":..,"success":..} or any key table, sorted, status 200.
inline boost::beast::http::message_generator jsonOk(const http::Request& req, const boost::json::object& body) {
    return http::reply(req, http::status::ok, json::write(body, {.sortKeys = true}) + "\n", "application/json");
}

inline boost::beast::http::message_generator outcome(const http::Request& req, bool success,
                                                     std::string_view message = {}) {
    boost::json::object body;
    if (!message.empty()) body["message"] = message;
    body["success"] = success;
    return jsonOk(req, body);
}

}  // namespace orx::api
