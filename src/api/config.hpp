// The process-wide configuration record, the configuration file reader and
// the client settings document served at "/api/config".
//
// Config is written only while the HTTP server is not serving (start-up and
// first-run relay setup) and only read afterwards, so it carries no lock.
#pragma once
#include <boost/json/object.hpp>

#include <cstdint>
#include <string>

#include "http/request.hpp"
#include "util/error.hpp"

namespace orx::api {

struct Config {
    std::int64_t WebPort = 0;      // kept in the file, unused: the HTTP port is always 8080
    std::string TurnTLSURL;        // handed to clients only
    std::int64_t TurnTLSPort = 0;  // 0: the relay uses 5349
    std::string TurnTLSCert;       // PEM certificate of the relay's TLS listener
    std::string TurnTLSKey;        // PEM private key of the relay's TLS listener
    std::string TurnIP;            // empty: the LAN address
    std::int64_t TurnPort = 3478;  // relay UDP and TCP port
    std::string TurnUsername;      // the relay's one user
    std::string TurnPassword;
    std::string StunIP;  // empty: the LAN address
    std::int64_t StunPort = 3478;
};

// The current record.
Config& config();

// The eleven keys with their values, in declaration order.
boost::json::object configToJson(const Config& c);

// Decodes a configuration file's text over a copy of `base`.
Result<Config> decodeConfig(std::string_view text, const Config& base);

// Overlays the file at `path` on the current record (all or nothing).
Status LoadConfig(const std::string& path);

// The station's preferred LAN address, or empty text; computed afresh.
std::string GetLocalIP();
// The first non-loopback IPv4 interface address, or empty text.
std::string getLocalIP();

// The client settings document (with its trailing line feed).
std::string clientSettingsDocument();

// "/api/config": a share token (when one is given) or an access token.
http::Handler AuthorizedConfig();

}  // namespace orx::api
