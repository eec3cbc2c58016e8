// The few ways the station answers: the plain error reply, a body with a
// content type, JSON, and redirects.
#pragma once
#include <string>
#include <string_view>

#include "http/request.hpp"

namespace orx::http {

// Status, "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff",
// the text and a line feed.
bhttp::message_generator plainError(const Request& req, status s, std::string_view text);

// A body with a content type (no Content-Type header when empty).
bhttp::message_generator reply(const Request& req, status s, std::string body, std::string_view contentType);

// A prepared response with a string body that the caller fills further.
bhttp::response<bhttp::string_body> makeResponse(const Request& req, status s);

// A redirect. With `withBody` the answer carries the short HTML link body
// browsers show for GET requests.
bhttp::message_generator redirect(const Request& req, std::string_view location, status s, bool withBody);

// The standard reason text of a status ("Not Found").
std::string_view statusText(status s);

}  // namespace orx::http
