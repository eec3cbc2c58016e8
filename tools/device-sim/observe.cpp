// The observation log, identities and small encoders.
#include <openssl/sha.h>

#include <cstdio>
#include <cstring>

#include "sim.hpp"
#include "util/json.hpp"

namespace orx::sim {

// Wall-clock milliseconds since the Unix epoch. Used for the "ts" field of each log line and for
// the millisecond part of the on-screen clock.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An empty target leaves out_ null, so record does nothing. "-" shares stdout without owning it.
// Any other target is a file opened for appending, so earlier lines are kept.
Observer::Observer(const std::string& target) {
    if (target.empty()) return;
    if (target == "-") {
        out_ = stdout;
        return;
    }
    out_ = std::fopen(target.c_str(), "a");
    // Only a file opened here is owned and closed by the destructor. If opening fails, logging is
    // disabled rather than fatal.
    own_ = out_ != nullptr;
    if (!out_) std::fprintf(stderr, "orx-device-sim: cannot open %s for the observation log: %s\n", target.c_str(), std::strerror(errno));
}

Observer::~Observer() {
    if (own_) std::fclose(out_);
}

// Writes one JSON object per line, with "ts" and "device" first and then the caller's fields. A
// caller field named "ts" or "device" replaces the built-in one.
void Observer::record(std::string_view device, bj::object fields) {
    if (!out_) return;
    bj::object line;
    line["ts"] = nowMs();
    line["device"] = device;
    for (auto& kv : fields) line[kv.key()] = std::move(kv.value());
    // Serialising happens outside the lock. Only the write, newline and flush are serialised, so
    // lines from concurrent devices never interleave, and the flush makes each line visible at
    // once.
    std::string text = json::write(line);
    std::lock_guard lock(mu_);
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
}

// The identity comes from SHA-256 of "fleet/index", so the same fleet and index give the same
// client id, uuid and name in every run.
Identity makeIdentity(const Options& o, int index) {
    std::string seed = o.fleet + "/" + std::to_string(index);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), digest);
    static const char* hex = "0123456789ABCDEF";
    Identity id;
    id.index = index;
    id.clientId = "iosClient_";
    // The client id takes the first six digest bytes as twelve upper-case hex digits.
    for (int i = 0; i < 6; ++i) {
        id.clientId += hex[digest[i] >> 4];
        id.clientId += hex[digest[i] & 15];
    }
    // The uuid uses digest bytes 16 to 31, with the RFC 4122 version and variant bits forced,
    // printed in 8-4-4-4-12 groups.
    unsigned char u[16];
    std::memcpy(u, digest + 16, 16);
    u[6] = static_cast<unsigned char>((u[6] & 0x0f) | 0x40);   // version 4
    u[8] = static_cast<unsigned char>((u[8] & 0x3f) | 0x80);   // variant 10
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) id.uuid += '-';
        id.uuid += hex[u[i] >> 4];
        id.uuid += hex[u[i] & 15];
    }
    char name[64];
    // Zero-pads to two digits: prefix "SimPhone" with index 3 gives "SimPhone-03", and index 123
    // gives "SimPhone-123".
    std::snprintf(name, sizeof name, "-%02d", index);
    id.name = o.namePrefix + name;
    return id;
}

static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(std::span<const std::uint8_t> b) {
    std::string out;
    // Each full or partial group of three bytes yields four characters, so 5 bytes reserve 8.
    out.reserve((b.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < b.size(); i += 3) {
        std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += kB64[v & 63];
    }
    // One leftover byte gives two characters plus "==", and two leftover bytes give three
    // characters plus "=". Empty input returns an empty string.
    if (i + 1 == b.size()) {
        std::uint32_t v = b[i] << 16;
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == b.size()) {
        std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8);
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Accepts only input whose length is a multiple of four. '=' is allowed only in the last two
// positions of the final quartet, and never in the third position without the fourth.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view t) {
    if (t.size() % 4) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(t.size() / 4 * 3);
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    for (std::size_t i = 0; i < t.size(); i += 4) {
        int a = val(t[i]), b = val(t[i + 1]);
        bool last = i + 4 == t.size();
        // -2 marks padding and -1 an invalid character; any '=' outside the final quartet
        // therefore counts as invalid.
        int c = (last && t[i + 2] == '=') ? -2 : val(t[i + 2]);
        int d = (last && t[i + 3] == '=') ? -2 : val(t[i + 3]);
        if (a < 0 || b < 0 || c == -1 || d == -1 || (c == -2 && d != -2)) return std::nullopt;
        std::uint32_t v = (a << 18) | (b << 12) | ((c < 0 ? 0 : c) << 6) | (d < 0 ? 0 : d);
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        // Padding suppresses the bytes it stands for: a final quartet ending in "==" adds one
        // byte, and one ending in a single "=" adds two.
        if (c >= 0) out.push_back(static_cast<std::uint8_t>((v >> 8) & 255));
        if (d >= 0) out.push_back(static_cast<std::uint8_t>(v & 255));
    }
    return out;
}

}  // namespace orx::sim
