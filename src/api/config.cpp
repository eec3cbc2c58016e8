/*
 * Holds the process-wide configuration, loads it from a JSON file and serves the client-facing
 * subset to authorized callers. LoadConfig decodes the file over a copy of the current config()
 * and replaces it only when every field decodes, so a bad file leaves the settings untouched.
 * Local address discovery first asks the kernel which source address routes outward, and otherwise
 * scans interfaces for non-loopback IPv4 addresses. AuthorizedConfig accepts either share tokens
 * or a bearer token and replies with clientSettingsDocument, which fills blank TURN and STUN
 * addresses with the discovered address.
 */
#include "api/config.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "api/security.hpp"
#include "api/share_grants.hpp"
#include "http/reply.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace orx::api {
namespace bj = boost::json;

Config& config() {
    // A function-local static is built on the first call and shared by every later caller; callers
    // read and assign it directly.
    static Config c;
    return c;
}

// Key names here match the ones decodeConfig reads.
bj::object configToJson(const Config& c) {
    bj::object o;
    o["webPort"] = c.WebPort;
    o["turnTLSURL"] = c.TurnTLSURL;
    o["turnTLSPort"] = c.TurnTLSPort;
    o["turnTLSCert"] = c.TurnTLSCert;
    o["turnTLSKey"] = c.TurnTLSKey;
    o["turnIP"] = c.TurnIP;
    o["turnPort"] = c.TurnPort;
    o["turnUsername"] = c.TurnUsername;
    o["turnPassword"] = c.TurnPassword;
    o["stunIP"] = c.StunIP;
    o["stunPort"] = c.StunPort;
    return o;
}

Result<Config> decodeConfig(std::string_view text, const Config& base) {
    auto doc = json::parseDocument(text);
    if (!doc) return std::unexpected(doc.error());
    auto f = json::Fields::of(*doc, "Config");
    if (!f) return std::unexpected(f.error());
    // Decoding starts from a copy of base, so a field the reader leaves unset keeps its current
    // value; the first field that fails stops decoding and returns that error.
    Config c = base;
    Status s;
    if (!(s = f->integer("webPort", c.WebPort))) return std::unexpected(s.error());
    if (!(s = f->text("turnTLSURL", c.TurnTLSURL))) return std::unexpected(s.error());
    if (!(s = f->integer("turnTLSPort", c.TurnTLSPort))) return std::unexpected(s.error());
    if (!(s = f->text("turnTLSCert", c.TurnTLSCert))) return std::unexpected(s.error());
    if (!(s = f->text("turnTLSKey", c.TurnTLSKey))) return std::unexpected(s.error());
    if (!(s = f->text("turnIP", c.TurnIP))) return std::unexpected(s.error());
    if (!(s = f->integer("turnPort", c.TurnPort))) return std::unexpected(s.error());
    if (!(s = f->text("turnUsername", c.TurnUsername))) return std::unexpected(s.error());
    if (!(s = f->text("turnPassword", c.TurnPassword))) return std::unexpected(s.error());
    if (!(s = f->text("stunIP", c.StunIP))) return std::unexpected(s.error());
    if (!(s = f->integer("stunPort", c.StunPort))) return std::unexpected(s.error());
    return c;
}

Status LoadConfig(const std::string& path) {
    // An empty path means there is no config file: the defaults stay, and this is not an error.
    if (path.empty()) return {};
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("读取配置文件 " + path + ": open " + path + ": " + std::strerror(errno));
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return fail("读取配置文件 " + path + ": read " + path + ": " + std::strerror(errno));
    // The current settings serve as the base, and config() is assigned only after a full decode.
    auto c = decodeConfig(ss.str(), config());
    if (!c) return fail("解析配置文件 " + path + ": " + c.error().message);
    config() = std::move(*c);
    log::f("成功从 '{}' 加载配置", path);
    return {};
}

namespace {

std::string ipv4Text(const in_addr& a) {
    char buf[INET_ADDRSTRLEN];
    // inet_ntop returns null on failure, which becomes an empty string.
    return inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "";
}

// Interface addresses that carry a network mask, skipping loopback; IPv4 ones
// (including IPv4-mapped IPv6) in the system's order.
std::vector<std::string> interfaceIPv4s() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // Entries without an address or a netmask are skipped.
        if (!i->ifa_addr || !i->ifa_netmask) continue;
        if (i->ifa_addr->sa_family == AF_INET) {
            auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
            if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127) continue;
            out.push_back(ipv4Text(sin->sin_addr));
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
            if (!IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) continue;
            in_addr a;
            // An IPv4-mapped IPv6 address holds the IPv4 address in its last 4 of 16 bytes.
            std::memcpy(&a, sin6->sin6_addr.s6_addr + 12, 4);
            if ((ntohl(a.s_addr) >> 24) == 127) continue;
            out.push_back(ipv4Text(a));
        }
    }
    freeifaddrs(list);
    return out;
}

}  // namespace

std::string GetLocalIP() {
    // Connecting a UDP socket sends nothing; it only makes the kernel pick the
    // local address of the route towards the internet.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(80);
        inet_pton(AF_INET, "8.8.8.8", &to.sin_addr);
        std::string result;
        // A failure of connect or getsockname leaves result empty and falls through to the
        // interface scan; the socket is closed either way.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
            sockaddr_in local{};
            socklen_t len = sizeof local;
            if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) result = ipv4Text(local.sin_addr);
        }
        ::close(fd);
        if (!result.empty()) return result;
    }
    auto all = interfaceIPv4s();
    // Among interface addresses the first 192.168. one wins, otherwise the first one found,
    // otherwise an empty string.
    for (const auto& a : all)
        if (a.starts_with("192.168.")) return a;
    return all.empty() ? std::string() : all.front();
}

// Unlike GetLocalIP, takes the first interface address, with no route probe and no 192.168.
// preference.
std::string getLocalIP() {
    auto all = interfaceIPv4s();
    return all.empty() ? std::string() : all.front();
}

std::string clientSettingsDocument() {
    // This is a copy, so filling in blank TURN or STUN addresses affects only this reply, not the
    // stored settings.
    Config c = config();
    if (c.TurnIP.empty()) c.TurnIP = GetLocalIP();
    if (c.StunIP.empty()) c.StunIP = GetLocalIP();
    bj::object doc;
    // ip is always the discovered address and port is fixed at 8080 rather than WebPort; the TLS
    // certificate, key and port are left out.
    doc["ip"] = GetLocalIP();
    doc["port"] = 8080;
    doc["stunIP"] = c.StunIP;
    doc["stunPort"] = c.StunPort;
    doc["turnIP"] = c.TurnIP;
    doc["turnPassword"] = c.TurnPassword;
    doc["turnPort"] = c.TurnPort;
    doc["turnTLSURL"] = c.TurnTLSURL;
    doc["turnUsername"] = c.TurnUsername;
    return json::write(doc) + "\n";
}

http::Handler AuthorizedConfig() {
    return [](http::Exchange& ex) -> asio::awaitable<http::Reply> {
        std::string share = ex.query("share_token");
        std::string batch = ex.query("batch_share_token");
        bool allowed;
        // If either share token is present, the share grant alone decides and the bearer header is
        // not consulted; a failed share does not fall back to the bearer check.
        if (!share.empty() || !batch.empty()) {
            allowed = RequestShare(share, batch).ok;
        } else {
            allowed = ValidateToken(Bearer(ex.req)).has_value();
        }
        if (!allowed) co_return http::plainError(ex.req, http::status::unauthorized, "Unauthorized");
        co_return http::reply(ex.req, http::status::ok, clientSettingsDocument(), "application/json");
    };
}

}  // namespace orx::api
