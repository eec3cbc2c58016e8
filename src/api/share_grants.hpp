// Share grants: time-limited access for viewers without an account to one
// device or a list of devices. Grants live in memory only; a restart ends
// every share.
//
// The store (grants and their revocation timers) is safe for concurrent use
// and takes no lock of the hub. Expiry follows the steady clock; the wall
// clock times are only for showing.
#pragma once
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"

namespace orx::api {

struct SharedDevice {
    std::string ClientId;    // "clientId"
    std::string DeviceName;  // "deviceName"
};

struct ShareTokenData {
    std::vector<SharedDevice> Devices;  // batch grant; empty for a single device
    std::chrono::system_clock::time_point StartTime;
    std::string ClientId;    // single-device grant
    std::string DeviceName;  // the name, or the batch's names joined with "、"
    std::chrono::system_clock::time_point ExpireTime;
    // The same two moments on the steady clock, which decides expiry.
    std::chrono::steady_clock::time_point startSteady;
    std::chrono::steady_clock::time_point expireSteady;

    bool isBatch() const { return !Devices.empty(); }
    bool Allows(std::string_view deviceId) const;
};

// 32 lower-case hexadecimal digits from 16 random bytes.
std::string GenerateSecureToken();

// The grant when it exists and has not expired; an expired grant met here is
// revoked at once.
std::optional<ShareTokenData> CheckToken(const std::string& token);

struct ShareRequest {
    std::string token;
    std::optional<ShareTokenData> grant;
    bool ok = false;
};
// Reads "share_token" / "batch_share_token" (first values) and checks the
// token and its kind; both keys at once are refused.
ShareRequest RequestShare(std::string_view shareToken, std::string_view batchShareToken);
ShareRequest RequestShare(const http::Exchange& ex);

// The grant as stored, without the expiry check (the hub's registration reads
// the store directly).
std::optional<ShareTokenData> lookupGrant(const std::string& token);

// Stores a grant and starts its revocation timer on `executor`.
void storeGrant(const std::string& token, ShareTokenData grant, boost::asio::any_io_executor executor);

// Ends a share: removes the grant and its timer, then calls the hook.
void RevokeShare(const std::string& token);

// Every token in the store, expired ones included.
std::vector<std::string> allShareTokens();

// Set at service start to the hub's RevokeShare; empty until then.
void setRevokeShareHook(std::function<void(const std::string&)> hook);

// Empties the store (tests and service stop).
void clearShares();

// RFC 3339 in the local zone, nanoseconds with trailing zeros removed.
std::string rfc3339Local(std::chrono::system_clock::time_point t);

http::Handler GenerateShareHandler();
http::Handler GenerateBatchShareHandler();

}  // namespace orx::api
