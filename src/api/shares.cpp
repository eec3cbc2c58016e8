/*
 * Serves the owner's share list and revocation behind a bearer check, and two endpoints where
 * viewers read what a token grants. Reads go through CheckToken, so listing shares or asking about
 * an expired token revokes it as a side effect. Revocation goes through RevokeShare, which also
 * tells the hub through its hook. Replies built by jsonNoStore sort their keys, while the list
 * keeps each row in insertion order. The list, delete and batch-info replies carry Cache-Control
 * no-store.
 */
#include "api/shares.hpp"

#include <boost/json.hpp>

#include <set>

#include "api/security.hpp"
#include "api/share_grants.hpp"
#include "http/reply.hpp"
#include "util/json.hpp"

namespace orx::api {
namespace bj = boost::json;
namespace bhttp = boost::beast::http;

namespace {

bj::array devicesJson(const std::vector<SharedDevice>& devices) {
    bj::array a;
    for (const auto& d : devices) {
        bj::object o;
        o["clientId"] = d.ClientId;
        o["deviceName"] = d.DeviceName;
        a.push_back(std::move(o));
    }
    return a;
}

// Milliseconds since the Unix epoch, the form the viewer endpoints report expireTime in.
std::int64_t unixMillis(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

bhttp::message_generator jsonNoStore(const http::Request& req, http::status s, const bj::value& body) {
    auto res = http::makeResponse(req, s);
    res.set(http::field::cache_control, "no-store");
    res.set(http::field::content_type, "application/json");
    // Keys are written sorted, so the reply's key order does not depend on the order of insertion.
    res.body() = json::write(body, {.sortKeys = true}) + "\n";
    res.prepare_payload();
    return res;
}

// A plain error reply that keeps the endpoint's Cache-Control header.
bhttp::message_generator plainNoStore(const http::Request& req, http::status s, std::string_view text) {
    auto res = http::makeResponse(req, s);
    res.set(http::field::cache_control, "no-store");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::string(text) + "\n";
    res.prepare_payload();
    return res;
}

// The url's query key follows the grant's kind, and RequestShare expects the same key:
// batch_share_token for a batch grant and share_token otherwise.
bj::object entryJson(const std::string& token, const ShareTokenData& g) {
    bj::object o;  // the grant's fields in declaration order, then token and url
    if (!g.Devices.empty()) o["devices"] = devicesJson(g.Devices);
    o["startTime"] = rfc3339Local(g.StartTime);
    o["clientId"] = g.ClientId;
    o["deviceName"] = g.DeviceName;
    o["expireTime"] = rfc3339Local(g.ExpireTime);
    o["token"] = token;
    o["url"] = g.isBatch() ? "/share/batch?batch_share_token=" + token : "/share?share_token=" + token;
    return o;
}

bhttp::message_generator listShares(const http::Request& req) {
    struct Row {
        std::string token;
        ShareTokenData grant;
    };
    std::vector<Row> rows;
    // Each token is checked separately, so an expired token is revoked and left out, and a token
    // revoked since allShareTokens returned simply yields nothing.
    for (auto& token : allShareTokens())
        if (auto g = CheckToken(token)) rows.push_back({token, std::move(*g)});
    // Sorted by wall-clock start, newest first.
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.grant.StartTime > b.grant.StartTime; });
    bj::array list;
    for (auto& r : rows) list.push_back(entryJson(r.token, r.grant));
    bj::object body;
    body["shares"] = std::move(list);
    // Rows are records: their keys stay in declaration order.
    auto res = http::makeResponse(req, http::status::ok);
    res.set(http::field::cache_control, "no-store");
    res.set(http::field::content_type, "application/json");
    // Written without sortKeys so that each row's keys stay in the order entryJson inserted them.
    res.body() = json::write(body) + "\n";
    res.prepare_payload();
    return res;
}

bhttp::message_generator deleteShares(const http::Request& req) {
    const auto invalid = [&] { return plainNoStore(req, http::status::bad_request, "Invalid deletion request"); };
    // Bodies over 1 MiB are refused before they are parsed.
    if (req.body().size() > (1u << 20)) return invalid();
    auto doc = json::parseFirstValue(req.body());
    if (!doc || !doc->is_object()) return invalid();
    auto f = json::Fields::of(*doc, "DeleteRequest");
    std::string token;
    bool all = false;
    if (!f || !f->text("token", token) || !f->boolean("all", all)) return invalid();
    std::vector<std::string> tokens;
    if (const bj::value* list = f->find("tokens"); list && !list->is_null()) {
        if (!list->is_array()) return invalid();
        for (const auto& t : list->get_array()) {
            // A null entry becomes an empty string, so it counts toward naming tokens and is then
            // refused below as an invalid token.
            if (t.is_null()) {
                tokens.emplace_back();
                continue;
            }
            if (!t.is_string()) return invalid();
            tokens.emplace_back(t.get_string());
        }
    }
    bool named = !token.empty() || !tokens.empty();
    // Exactly one of "all" and named tokens must be given; both or neither is refused.
    if (all == named) return invalid();
    // The set removes duplicates: token "a" with tokens ["a","b"] revokes a and b once each and
    // reports deleted 2.
    std::set<std::string> revoke;
    if (all) {
        for (auto& t : allShareTokens()) revoke.insert(t);
    } else {
        if (!token.empty()) revoke.insert(token);
        for (auto& t : tokens) {
            // Returns before any revocation, so a single bad entry leaves every share in place.
            if (t.empty()) return plainNoStore(req, http::status::bad_request, "Invalid token");
            revoke.insert(t);
        }
    }
    // Tokens not in the store are still counted and passed to RevokeShare, which then only calls
    // the hook.
    for (const auto& t : revoke) RevokeShare(t);
    bj::object body;
    body["deleted"] = static_cast<std::int64_t>(revoke.size());
    body["success"] = true;
    return jsonNoStore(req, http::status::ok, body);
}

}  // namespace

http::Handler SharesHandler() {
    return [](http::Exchange& ex) -> asio::awaitable<http::Reply> {
        // The bearer check comes before method dispatch, so any method without a valid token gets
        // 401.
        if (!ValidateToken(Bearer(ex.req)))
            co_return http::plainError(ex.req, http::status::unauthorized, "Unauthorized");
        if (ex.req.method() == http::verb::get) co_return listShares(ex.req);
        if (ex.req.method() == http::verb::delete_) co_return deleteShares(ex.req);
        co_return plainNoStore(ex.req, http::status::method_not_allowed, "Method not allowed");
    };
}

http::Handler ShareInfoHandler() {
    return [](http::Exchange& ex) -> asio::awaitable<http::Reply> {
        // Any method is accepted, and only single-device grants are answered; a batch token is
        // refused like an unknown one.
        auto grant = CheckToken(ex.query("share_token"));
        if (!grant || grant->isBatch())
            co_return http::plainError(ex.req, http::status::unauthorized, "Invalid or expired share token");
        bj::object body;
        body["clientId"] = grant->ClientId;
        body["deviceName"] = grant->DeviceName;
        body["expireTime"] = unixMillis(grant->ExpireTime);
        body["success"] = true;
        co_return http::reply(ex.req, http::status::ok, json::write(body) + "\n", "application/json");
    };
}

http::Handler BatchShareInfoHandler() {
    return [](http::Exchange& ex) -> asio::awaitable<http::Reply> {
        if (ex.req.method() != http::verb::get)
            co_return http::plainError(ex.req, http::status::method_not_allowed, "Method not allowed");
        auto r = RequestShare(ex);
        // r.ok already implies a grant whose kind matches its key, so this also refuses a single
        // grant passed as share_token.
        if (!r.ok || !r.grant->isBatch())
            co_return http::plainError(ex.req, http::status::unauthorized, "Invalid or expired batch share");
        bj::object body;
        body["devices"] = devicesJson(r.grant->Devices);
        body["expireTime"] = unixMillis(r.grant->ExpireTime);
        body["success"] = true;
        co_return jsonNoStore(ex.req, http::status::ok, body);
    };
}

}  // namespace orx::api
