/*
 * Builds the server's responses. makeResponse copies the request's HTTP version and keep-alive
 * choice into an empty response, and plainError, reply and redirect fill that response and call
 * prepare_payload so the length header matches the body.
 */
#include "http/reply.hpp"

#include <boost/beast/http/status.hpp>

namespace orx::http {

bhttp::response<bhttp::string_body> makeResponse(const Request& req, status s) {
    bhttp::response<bhttp::string_body> res{s, req.version()};
    res.keep_alive(req.keep_alive());
    return res;
}

bhttp::message_generator plainError(const Request& req, status s, std::string_view text) {
    auto res = makeResponse(req, s);
    res.set(field::content_type, "text/plain; charset=utf-8");
    // nosniff keeps browsers from guessing another type for the error text.
    res.set("X-Content-Type-Options", "nosniff");
    res.body().assign(text);
    res.body() += '\n';
    res.prepare_payload();
    return res;
}

bhttp::message_generator reply(const Request& req, status s, std::string body, std::string_view contentType) {
    auto res = makeResponse(req, s);
    if (!contentType.empty()) res.set(field::content_type, contentType);
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

namespace {
// Escapes the five characters that could end the quoted href attribute or open markup inside the
// link body.
std::string htmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}
}  // namespace

bhttp::message_generator redirect(const Request& req, std::string_view location, status s, bool withBody) {
    auto res = makeResponse(req, s);
    res.set(field::location, location);
    // HEAD gets the Content-Type of the GET answer but no body; other methods get only the
    // Location header.
    if (withBody && (req.method() == verb::get || req.method() == verb::head)) {
        res.set(field::content_type, "text/html; charset=utf-8");
        if (req.method() == verb::get)
            res.body() = "<a href=\"" + htmlEscape(location) + "\">" + std::string(statusText(s)) + "</a>.\n\n";
    }
    res.prepare_payload();
    return res;
}

std::string_view statusText(status s) {
    // obsolete_reason returns Beast's string view, which is rewrapped as a standard string_view
    // over the same characters.
    auto r = bhttp::obsolete_reason(s);
    return {r.data(), r.size()};
}

}  // namespace orx::http
