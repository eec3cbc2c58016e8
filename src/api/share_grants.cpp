/*
 * Keeps share grants in one process-wide store guarded by a mutex: a map from token to grant and a
 * map from token to the steady timer that revokes it. storeGrant records a grant and arms its
 * timer. CheckToken and RequestShare read the grant and revoke any grant found past its
 * steady-clock expiry. RevokeShare, a fired timer and clearShares remove entries; they cancel
 * timers by posting to each timer's executor instead of touching the timer under the lock.
 * RevokeShare then calls the hook installed by setRevokeShareHook outside the lock, so the hook
 * may call back into the store. The two POST handlers validate a request, build a grant with
 * newGrant and reply with a fresh token.
 */
#include "api/share_grants.hpp"

#include <sodium.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include <ctime>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "http/reply.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace orx::api {
namespace bj = boost::json;

namespace {

struct Store {
    std::mutex mu;
    std::unordered_map<std::string, ShareTokenData> shareTokens;
    // One timer per token, held here as the only long-lived strong reference; erasing or replacing
    // the entry lets the pending wait see an expired weak pointer.
    std::unordered_map<std::string, std::shared_ptr<asio::steady_timer>> shareTimers;
    // Copied out under the lock and called after it is released.
    std::function<void(const std::string&)> hook;
};

Store& store() {
    // A function-local static is initialized once, on first use, even with several network
    // threads.
    static Store s;
    return s;
}

// Bound for shareHours in both handlers; 720 hours is 30 days.
constexpr int kMaxShareHours = 720;

}  // namespace

// A batch grant matches by membership of ClientId in Devices, and its own ClientId is not
// consulted; a single grant needs a non-empty id equal to ClientId.
bool ShareTokenData::Allows(std::string_view deviceId) const {
    if (!Devices.empty()) {
        for (const auto& d : Devices)
            if (d.ClientId == deviceId) return true;
        return false;
    }
    return !deviceId.empty() && deviceId == ClientId;
}

std::string GenerateSecureToken() {
    unsigned char b[16];
    // libsodium's random generator fills the 16 bytes that hexLower turns into the token.
    randombytes_buf(b, sizeof b);
    return text::hexLower(std::string_view(reinterpret_cast<char*>(b), sizeof b));
}

std::optional<ShareTokenData> lookupGrant(const std::string& token) {
    std::lock_guard lock(store().mu);
    auto it = store().shareTokens.find(token);
    if (it == store().shareTokens.end()) return std::nullopt;
    // Returns a copy, so the caller keeps a usable grant after the lock is released and even after
    // a later revocation.
    return it->second;
}

std::optional<ShareTokenData> CheckToken(const std::string& token) {
    auto grant = lookupGrant(token);
    if (!grant) return std::nullopt;
    // Only the steady clock decides expiry, so wall-clock changes neither shorten nor lengthen a
    // share.
    if (std::chrono::steady_clock::now() > grant->expireSteady) {
        RevokeShare(token);
        return std::nullopt;
    }
    return grant;
}

ShareRequest RequestShare(std::string_view shareToken, std::string_view batchShareToken) {
    ShareRequest r;
    // Both keys at once yields the default result, with ok false and an empty token.
    if (!shareToken.empty() && !batchShareToken.empty()) return r;
    bool batch = !batchShareToken.empty();
    r.token = std::string(batch ? batchShareToken : shareToken);
    r.grant = CheckToken(r.token);
    // The grant's kind must match the key it came under: a batch token passed as share_token is
    // refused, and so is the reverse.
    r.ok = r.grant && r.grant->isBatch() == batch;
    return r;
}

ShareRequest RequestShare(const http::Exchange& ex) {
    return RequestShare(ex.query("share_token"), ex.query("batch_share_token"));
}

void storeGrant(const std::string& token, ShareTokenData grant, asio::any_io_executor executor) {
    // The timer is built with the absolute steady expiry, so it fires at the same moment however
    // late it is armed.
    auto timer = std::make_shared<asio::steady_timer>(executor, grant.expireSteady);
    std::shared_ptr<asio::steady_timer> old;
    {
        std::lock_guard lock(store().mu);
        store().shareTokens[token] = std::move(grant);
        auto& slot = store().shareTimers[token];
        // Storing a grant under an existing token replaces it, and the timer that was in the slot
        // is taken out to be cancelled.
        old = std::move(slot);
        slot = timer;
    }
    // Cancelling aborts the old wait with an error code, so it never revokes the new grant.
    if (old) asio::post(old->get_executor(), [old] { old->cancel(); });
    // The timer is armed on its own executor; a weak reference lets a
    // revocation that removed it first win.
    std::weak_ptr<asio::steady_timer> weak = timer;
    // Posting moves async_wait onto the timer's own executor, just as every cancel in this file is
    // posted there.
    asio::post(executor, [weak, token] {
        auto t = weak.lock();
        if (!t) return;
        t->async_wait([weak, token](boost::system::error_code ec) {
            // ec is set when the wait was cancelled by a revoke, a replacement or clearShares;
            // only a normal expiry reaches RevokeShare.
            if (ec) return;
            auto still = weak.lock();
            if (!still) return;
            RevokeShare(token);
        });
    });
}

// An unknown token erases nothing, but the hook is still called with it.
void RevokeShare(const std::string& token) {
    std::shared_ptr<asio::steady_timer> timer;
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(store().mu);
        store().shareTokens.erase(token);
        auto it = store().shareTimers.find(token);
        if (it != store().shareTimers.end()) {
            timer = std::move(it->second);
            store().shareTimers.erase(it);
        }
        hook = store().hook;
    }
    if (timer) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    if (hook) hook(token);
}

std::vector<std::string> allShareTokens() {
    std::lock_guard lock(store().mu);
    std::vector<std::string> out;
    out.reserve(store().shareTokens.size());
    for (auto& [k, v] : store().shareTokens) out.push_back(k);
    return out;
}

void setRevokeShareHook(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(store().mu);
    store().hook = std::move(hook);
}

void clearShares() {
    std::unordered_map<std::string, std::shared_ptr<asio::steady_timer>> timers;
    {
        std::lock_guard lock(store().mu);
        store().shareTokens.clear();
        // Swapping takes all timers out under the lock; they are cancelled afterwards, and the
        // hook is not called.
        timers.swap(store().shareTimers);
    }
    for (auto& [k, t] : timers) asio::post(t->get_executor(), [t] { t->cancel(); });
}

// Splits the time into whole seconds and nanoseconds, formats the seconds in the local zone, then
// appends the trimmed fraction and the zone offset.
std::string rfc3339Local(std::chrono::system_clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
    long frac = static_cast<long>(ns % 1'000'000'000);
    // Moves a negative remainder into range: -1,500,000,000 ns gives secs -1 and frac
    // -500,000,000, which become secs -2 and frac 500,000,000.
    if (frac < 0) {
        frac += 1'000'000'000;
        --secs;
    }
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    if (frac != 0) {
        char f[16];
        std::snprintf(f, sizeof f, ".%09ld", frac);
        std::string fs = f;
        while (fs.back() == '0') fs.pop_back();
        out += fs;
    }
    long off = tm.tm_gmtoff;
    if (off == 0) return out + "Z";
    char z[16];
    // tm_gmtoff is in seconds east of UTC: 19800 prints "+05:30" and -3600 prints "-01:00".
    std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600, (std::labs(off) % 3600) / 60);
    return out + z;
}

namespace {

// Both clocks are read back to back, so the wall times shown and the steady times that rule expiry
// describe the same span.
ShareTokenData newGrant(std::int64_t hours) {
    ShareTokenData g;
    g.StartTime = std::chrono::system_clock::now();
    g.startSteady = std::chrono::steady_clock::now();
    g.ExpireTime = g.StartTime + std::chrono::hours(hours);
    g.expireSteady = g.startSteady + std::chrono::hours(hours);
    return g;
}

}  // namespace

http::Handler GenerateShareHandler() {
    return [](http::Exchange& ex) -> asio::awaitable<http::Reply> {
        if (ex.req.method() != http::verb::post)
            co_return http::plainError(ex.req, http::status::method_not_allowed, "Method not allowed");
        std::string clientId, deviceName;
        std::int64_t hours = 0;
        auto doc = json::parseFirstValue(ex.req.body());
        bool ok = doc && doc->is_object();
        if (ok) {
            auto f = json::Fields::of(*doc, "ShareRequest");
            // All three fields go through the Fields reader for "ShareRequest"; any that fails to
            // read makes the whole request invalid.
            ok = f && f->text("clientId", clientId) && f->text("deviceName", deviceName) && f->integer("shareHours", hours);
        }
        if (!ok) co_return http::plainError(ex.req, http::status::bad_request, "Invalid request");
        // An empty clientId or a duration outside 1 to 720 hours is refused before any token is
        // made.
        if (clientId.empty() || hours < 1 || hours > kMaxShareHours)
            co_return http::plainError(ex.req, http::status::bad_request, "Invalid share duration or device");
        auto grant = newGrant(hours);
        grant.ClientId = clientId;
        grant.DeviceName = deviceName;
        std::string token = GenerateSecureToken();
        storeGrant(token, std::move(grant), co_await asio::this_coro::executor);
        bj::object body;
        body["success"] = true;
        body["token"] = token;
        co_return http::reply(ex.req, http::status::ok, json::write(body) + "\n", "application/json");
    };
}

http::Handler GenerateBatchShareHandler() {
    return [](http::Exchange& ex) -> asio::awaitable<http::Reply> {
        if (ex.req.method() != http::verb::post)
            co_return http::plainError(ex.req, http::status::method_not_allowed, "Method not allowed");
        const auto invalid = [&] { return http::plainError(ex.req, http::status::bad_request, "Invalid devices or duration"); };
        // Bodies over 1 MiB are refused before they are parsed.
        if (ex.req.body().size() > (1u << 20)) co_return invalid();
        auto doc = json::parseFirstValue(ex.req.body());
        if (!doc || !doc->is_object()) co_return invalid();
        auto f = json::Fields::of(*doc, "BatchShareRequest");
        std::int64_t hours = 0;
        if (!f || !f->integer("shareHours", hours)) co_return invalid();
        std::vector<SharedDevice> requested;
        if (const bj::value* list = f->find("devices"); list && !list->is_null()) {
            if (!list->is_array()) co_return invalid();
            for (const auto& item : list->get_array()) {
                if (!item.is_object() && !item.is_null()) co_return invalid();
                auto df = json::Fields::of(item, "SharedDevice");
                SharedDevice d;
                if (!df || !df->text("clientId", d.ClientId) || !df->text("deviceName", d.DeviceName)) co_return invalid();
                requested.push_back(std::move(d));
            }
        }
        // The 1000-device limit counts entries before duplicates are dropped.
        if (requested.empty() || requested.size() > 1000 || hours < 1 || hours > kMaxShareHours) co_return invalid();
        auto grant = newGrant(hours);
        std::unordered_set<std::string> seen;
        for (auto& d : requested) {
            // Every entry is checked, including ones that would be dropped as duplicates, so one
            // bad id refuses the whole request.
            if (d.ClientId.empty() || d.ClientId.size() > 200)
                co_return http::plainError(ex.req, http::status::bad_request, "Invalid device");
            // The first entry for a clientId wins: A "x", B "y", A "z" gives Devices A and B and
            // DeviceName "x、y".
            if (!seen.insert(d.ClientId).second) continue;
            if (!grant.Devices.empty()) grant.DeviceName += "、";
            grant.DeviceName += d.DeviceName;
            grant.Devices.push_back(std::move(d));
        }
        std::string token = GenerateSecureToken();
        storeGrant(token, std::move(grant), co_await asio::this_coro::executor);
        bj::object body;
        body["success"] = true;
        body["token"] = token;
        body["url"] = "/share/batch?batch_share_token=" + token;
        auto res = http::makeResponse(ex.req, http::status::ok);
        res.set(http::field::content_type, "application/json");
        res.set(http::field::cache_control, "no-store");
        res.body() = json::write(body) + "\n";
        res.prepare_payload();
        co_return std::move(res);
    };
}

}  // namespace orx::api
