/*
 * Handles the installation keys, signed login tokens and the device credential for the HTTP
 * routes. A single SecurityState, built on first use with random values, holds the HMAC signing
 * key and the lowercase-hex device credential. installKeys overwrites both after checking the
 * settings that readKeySettings gathers from the environment and the key file. GenerateToken and
 * signToken produce three-part base64url tokens signed with HMAC-SHA256, and ValidateToken checks
 * the signature first and the claims after it. RequireAdmin and RequireDeviceOrAdmin wrap route
 * handlers and decide, before the wrapped handler runs, whether the request may reach it.
 */
#include "api/security.hpp"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <sodium.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "http/reply.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace orx::api {
namespace bj = boost::json;
namespace {

// The process-wide key material; sec() returns its only instance.
struct SecurityState {
    unsigned char signingKey[32];
    std::string deviceCredential;

    SecurityState() {
        // Until the installation keys are in place nothing presented from
        // outside can match: both start as fresh random values.
        if (sodium_init() < 0) {
            // Without libsodium neither the random start values nor the memory wiping in
            // installKeys is available, so the process stops instead of running with unset keys.
            log::line("libsodium 初始化失败");
            std::abort();
        }
        randombytes_buf(signingKey, sizeof signingKey);
        unsigned char dev[32];
        randombytes_buf(dev, sizeof dev);
        deviceCredential = text::hexLower(std::string_view(reinterpret_cast<char*>(dev), sizeof dev));
    }
};

// Function-local static, so it is constructed on the first call and only once, even when first
// calls race on several threads.
SecurityState& sec() {
    static SecurityState s;
    return s;
}

// Unpadded base64url: each full group of 3 input bytes becomes 4 characters, taking 6 bits at a
// time from the top of a 24-bit value.
std::string base64url(std::string_view in) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0;
    auto b = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += a[v & 63];
    }
    // A tail of 1 byte yields 2 characters and a tail of 2 bytes yields 3, with no '=' padding.
    // For example, 5 input bytes give 4 + 3 = 7 characters.
    if (i + 1 == in.size()) {
        unsigned v = b(i) << 16;
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
    } else if (i + 2 == in.size()) {
        unsigned v = (b(i) << 16) | (b(i + 1) << 8);
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
    }
    return out;
}

// Strict unpadded base64url: no padding, no stray bits.
bool base64urlDecode(std::string_view in, std::string& out) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '-') return 62;
        if (c == '_') return 63;
        return -1;
    };
    // A length that leaves one character over (4n+1) carries only 6 bits, which cannot form a
    // byte, so no valid encoding has it.
    if (in.size() % 4 == 1) return false;
    out.clear();
    unsigned acc = 0;
    int bits = 0;
    for (char c : in) {
        int v = val(c);
        if (v < 0) return false;
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // The bits left over after the last whole byte must be zero. For example, 2 characters give 12
    // bits, which is one byte plus 4 low bits that must all be 0; 3 characters give two bytes plus
    // 2 zero bits. This gives each byte string exactly one accepted encoding.
    return (acc & ((1u << bits) - 1)) == 0;
}

// Uses whichever signing key is installed at call time, including the random start key before
// installKeys has run.
std::string hmacSha256(std::string_view data) {
    unsigned char mac[32];
    unsigned len = 0;
    HMAC(EVP_sha256(), sec().signingKey, sizeof sec().signingKey, reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), mac, &len);
    return std::string(reinterpret_cast<char*>(mac), len);
}

// An unset variable and an empty one both come back empty, and callers treat both as absent.
std::string envOr(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// A NumericDate: a JSON number of seconds (fractions allowed).
bool numericDate(const bj::value& v, std::int64_t& out) {
    if (v.is_int64()) { out = v.get_int64(); return true; }
    if (v.is_uint64()) { out = static_cast<std::int64_t>(v.get_uint64()); return true; }
    // Fractional seconds are cut toward zero by the cast, so 1.9 becomes 1.
    if (v.is_double()) { out = static_cast<std::int64_t>(v.get_double()); return true; }
    return false;
}

}  // namespace

// XDG_CONFIG_HOME wins when it is non-empty. Otherwise HOME plus "/.config" is used, so
// HOME=/home/u gives "/home/u/.config/orx-station/keys".
std::string defaultKeyFilePath() {
    std::string base = envOr("XDG_CONFIG_HOME");
    if (base.empty()) base = envOr("HOME") + "/.config";
    return base + "/orx-station/keys";
}

// The environment wins. The file is opened only when at least one variable is empty, and it fills
// only the empty ones. The settings are returned without validation; installKeys checks their
// content.
Result<KeySettings> readKeySettings() {
    KeySettings s{envOr("ORX_AUTH_KEY"), envOr("ORX_DEVICE_KEY")};
    if (!s.authKeyHex.empty() && !s.deviceKeyHex.empty()) return s;
    std::string path = envOr("ORX_KEY_FILE");
    if (path.empty()) path = defaultKeyFilePath();
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return s;  // no file: the missing key is reported by name
    // Any group or other permission bit rejects the file: 0640 and 0604 fail, while 0600 and 0400
    // pass.
    if ((st.st_mode & 077) != 0)
        return fail("key file " + path + " must have permission 0600 (it is readable by others)");
    std::ifstream in(path);
    if (!in) return fail("key file " + path + " cannot be read");
    std::string line;
    // Only "NAME = value" lines count, with spaces trimmed around both parts. Blank lines, lines
    // starting with '#' and lines without '=' are skipped, and unknown names are ignored.
    while (std::getline(in, line)) {
        auto t = text::trimSpace(line);
        if (t.empty() || t.front() == '#') continue;
        auto eq = t.find('=');
        if (eq == std::string_view::npos) continue;
        auto key = text::trimSpace(t.substr(0, eq));
        auto value = std::string(text::trimSpace(t.substr(eq + 1)));
        // The empty check makes the first line for each name win, and it also keeps a value
        // already taken from the environment.
        if (key == "ORX_AUTH_KEY" && s.authKeyHex.empty()) s.authKeyHex = value;
        if (key == "ORX_DEVICE_KEY" && s.deviceKeyHex.empty()) s.deviceKeyHex = value;
    }
    return s;
}

// Both settings must decode to exactly 32 bytes. Otherwise the current keys are left untouched and
// the message names the setting that failed.
Status installKeys(const KeySettings& settings) {
    std::string auth, device;
    if (!text::hexDecode(settings.authKeyHex, auth) || auth.size() != 32)
        return fail("auth key (ORX_AUTH_KEY) is missing or invalid: it must be 64 hexadecimal digits");
    if (!text::hexDecode(settings.deviceKeyHex, device) || device.size() != 32)
        return fail("device key (ORX_DEVICE_KEY) is missing or invalid: it must be 64 hexadecimal digits");
    // The differences of all 32 bytes are ORed together, so equal keys give 0.
    unsigned char diff = 0;
    for (size_t i = 0; i < 32; ++i) diff |= static_cast<unsigned char>(auth[i] ^ device[i]);
    if (diff == 0) return fail("auth and device keys must differ");
    std::memcpy(sec().signingKey, auth.data(), 32);
    // The credential is kept as lowercase hex text, and ValidDeviceCredential compares the
    // presented header with this text byte by byte. Uppercase hex of the same key therefore does
    // not match.
    sec().deviceCredential = text::hexLower(device);
    // The decoded copies are wiped once they have been copied into the state.
    sodium_memzero(auth.data(), auth.size());
    sodium_memzero(device.data(), device.size());
    return {};
}

// A failure to read the key file is returned as it is, and no key is installed.
Status InitSecurity() {
    auto s = readKeySettings();
    if (!s) return std::unexpected(s.error());
    return installKeys(*s);
}

// The signing input is the base64url header, a dot and the base64url payload; the HMAC of that
// exact text, in base64url, is appended after a second dot.
std::string signToken(std::string_view headerJson, std::string_view payloadJson) {
    std::string signingInput = base64url(headerJson) + "." + base64url(payloadJson);
    return signingInput + "." + base64url(hmacSha256(signingInput));
}

Result<std::string> GenerateToken(std::string_view username) {
    auto now = std::chrono::system_clock::now();
    std::int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // Tokens stay valid for 604800 seconds, which is 7 × 24 × 3600, or seven days.
    std::int64_t exp = iat + 604800;
    bj::object payload;
    payload["username"] = username;
    payload["sub"] = username;
    payload["exp"] = exp;
    payload["iat"] = iat;
    return signToken(R"({"alg":"HS256","typ":"JWT"})", json::write(payload));
}

// Each rejection returns the same kInvalidToken message, whether the cause is format, signature,
// claim type or time.
Result<Claims> ValidateToken(std::string_view token) {
    auto invalid = [] { return fail(std::string(kInvalidToken)); };
    auto dot1 = token.find('.');
    if (dot1 == std::string_view::npos) return invalid();
    auto dot2 = token.find('.', dot1 + 1);
    // Exactly two dots are required, so a token with a missing or extra part is rejected before
    // any decoding.
    if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) return invalid();
    std::string headerText, payloadText, sig;
    if (!base64urlDecode(token.substr(0, dot1), headerText) ||
        !base64urlDecode(token.substr(dot1 + 1, dot2 - dot1 - 1), payloadText) ||
        !base64urlDecode(token.substr(dot2 + 1), sig))
        return invalid();
    auto header = json::parseDocument(headerText);
    if (!header || !header->is_object()) return invalid();
    auto* alg = header->get_object().if_contains("alg");
    // Only HS256 is accepted, and the check comes before the signature check, so a header that
    // names another algorithm never gets that far.
    if (!alg || !alg->is_string() || alg->get_string() != "HS256") return invalid();
    // The MAC covers the header and payload text exactly as received, up to the second dot, not a
    // re-encoding of them, so any change to that text fails.
    std::string expected = hmacSha256(token.substr(0, dot2));
    // CRYPTO_memcmp takes the same time wherever the bytes differ; the length check before it
    // keeps it within both buffers.
    if (sig.size() != expected.size() || CRYPTO_memcmp(sig.data(), expected.data(), sig.size()) != 0)
        return invalid();

    auto payload = json::parseDocument(payloadText);
    if (!payload || !payload->is_object()) return invalid();
    const auto& p = payload->get_object();
    Claims c;
    // An absent or null claim leaves the field empty and is accepted, while a claim present with
    // the wrong JSON type rejects the token.
    auto str = [&](const char* key, std::string& out) {
        auto* v = p.if_contains(key);
        if (!v || v->is_null()) return true;
        if (!v->is_string()) return false;
        out = std::string(v->get_string());
        return true;
    };
    auto date = [&](const char* key, std::optional<std::int64_t>& out) {
        auto* v = p.if_contains(key);
        if (!v || v->is_null()) return true;
        std::int64_t n;
        if (!numericDate(*v, n)) return false;
        out = n;
        return true;
    };
    if (!str("username", c.Username) || !str("iss", c.Issuer) || !str("sub", c.Subject) || !str("jti", c.ID) ||
        !date("exp", c.ExpiresAt) || !date("nbf", c.NotBefore) || !date("iat", c.IssuedAt))
        return invalid();
    // "aud" may be one string or an array made only of strings; any other type, or any non-string
    // element, rejects the token.
    if (auto* aud = p.if_contains("aud"); aud && !aud->is_null()) {
        if (aud->is_string()) {
            c.Audience.emplace_back(aud->get_string());
        } else if (aud->is_array()) {
            for (const auto& a : aud->get_array()) {
                if (!a.is_string()) return invalid();
                c.Audience.emplace_back(a.get_string());
            }
        } else {
            return invalid();
        }
    }
    auto nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count();
    constexpr std::int64_t kNs = 1'000'000'000;
    // "exp" is required, and the token is valid only while the current time in nanoseconds is
    // below exp × 10^9. At exactly exp seconds it is already expired.
    if (!c.ExpiresAt || !(nowNs < *c.ExpiresAt * kNs)) return invalid();
    if (c.NotBefore && nowNs < *c.NotBefore * kNs) return invalid();
    // A token that passes every other check still needs a non-empty "username" claim.
    if (c.Username.empty()) return invalid();
    return c;
}

// The prefix match is case-sensitive with one space. "bearer x" or "Bearer" with nothing after it
// gives an empty string, which ValidateToken then rejects.
std::string Bearer(const http::Request& req) {
    auto it = req.find(http::field::authorization);
    if (it == req.end()) return {};
    std::string_view v(it->value().data(), it->value().size());
    if (v.size() >= 7 && v.starts_with("Bearer ")) return std::string(v.substr(7));
    return {};
}

// An empty header never matches. A length mismatch is rejected at once, and equal lengths are
// compared over every byte with no early exit.
bool ValidDeviceCredential(std::string_view presented) {
    const std::string& cred = sec().deviceCredential;
    if (presented.empty() || presented.size() != cred.size()) return false;
    unsigned char acc = 0;
    for (size_t i = 0; i < cred.size(); ++i) acc |= static_cast<unsigned char>(presented[i] ^ cred[i]);
    return acc == 0;
}

// A missing or bad token answers 401 with the plain "Unauthorized" and never calls next.
http::Handler RequireAdmin(http::Handler next) {
    return [next = std::move(next)](http::Exchange& ex) -> asio::awaitable<http::Reply> {
        if (!ValidateToken(Bearer(ex.req)))
            co_return http::plainError(ex.req, http::status::unauthorized, "Unauthorized");
        co_return co_await next(ex);
    };
}

http::Handler RequireDeviceOrAdmin(http::Handler next) {
    // RequireAdmin receives a copy of next here, before the lambda below moves next, so both paths
    // call the same handler.
    auto admin = RequireAdmin(next);
    return [next = std::move(next), admin = std::move(admin)](http::Exchange& ex) -> asio::awaitable<http::Reply> {
        if (ValidDeviceCredential(ex.header("X-ORX-Device-Key"))) co_return co_await next(ex);
        co_return co_await admin(ex);
    };
}

}  // namespace orx::api
