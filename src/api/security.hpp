// The two installation keys, access tokens (HS256 JSON Web Tokens) and the
// device credential.
//
// The signing key and device credential are written at process start and by
// InitSecurity, before any service that reads them runs; afterwards they are
// only read, from any thread, without a lock.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "util/error.hpp"

namespace orx::api {

// Where the two settings come from. They are never written by the station to
// any file, row, log line or answer.
struct KeySettings {
    std::string authKeyHex;    // 64 hexadecimal digits
    std::string deviceKeyHex;  // 64 hexadecimal digits
};

// Reads ORX_AUTH_KEY and ORX_DEVICE_KEY from the environment; a setting that
// is absent there is read from the key file (ORX_KEY_FILE, else
// "$XDG_CONFIG_HOME/orx-station/keys" or "~/.config/orx-station/keys"), which
// must not be readable by group or others.
Result<KeySettings> readKeySettings();
std::string defaultKeyFilePath();

// Installs the settings from readKeySettings().
Status InitSecurity();
// Installs the given settings (InitSecurity's checks and messages).
Status installKeys(const KeySettings& settings);

struct Claims {
    std::string Username;
    std::string Issuer;
    std::string Subject;
    std::vector<std::string> Audience;
    std::optional<std::int64_t> ExpiresAt;  // seconds since 1970 UTC
    std::optional<std::int64_t> NotBefore;
    std::optional<std::int64_t> IssuedAt;
    std::string ID;
};

inline constexpr std::string_view kInvalidToken = "invalid or expired login token";

Result<std::string> GenerateToken(std::string_view username);
// Signs arbitrary header and payload JSON with the signing key (for tokens
// issued by tests and tools with unusual claims).
std::string signToken(std::string_view headerJson, std::string_view payloadJson);
Result<Claims> ValidateToken(std::string_view token);

// The access token of the "Authorization" header after "Bearer ", untouched.
std::string Bearer(const http::Request& req);

bool ValidDeviceCredential(std::string_view presented);

// The guards of the route table.
http::Handler RequireAdmin(http::Handler next);
http::Handler RequireDeviceOrAdmin(http::Handler next);

}  // namespace orx::api
