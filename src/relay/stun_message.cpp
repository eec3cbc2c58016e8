/*
 * Encodes and decodes STUN messages and TURN ChannelData frames held as raw byte strings.
 * parseStun walks the attributes once, checks each against the message bounds and verifies
 * FINGERPRINT as it goes; the attributes it returns are views into the input plus their offsets.
 * checkIntegrity later rebuilds the hashed header from those offsets. StunBuilder appends to one
 * buffer and sets the header length field to the body size on every call. addIntegrity and
 * addFingerprint depend on that, because both hash the header as it currently stands. Both
 * directions share the big-endian helpers and the type-bit shuffles.
 */
#include "relay/stun_message.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <zlib.h>

#include <stdexcept>

namespace orx::relay {
namespace {

// XORed into the CRC-32 both when FINGERPRINT is built and when it is checked, so the two sides
// must use the same value.
constexpr std::uint32_t kFingerprintXor = 0x5354554E;
constexpr std::size_t kIntegritySize = 20;            // HMAC-SHA-1
// These sizes include the 4-byte type and length header, because the header length must count a
// whole attribute before its value is computed.
constexpr std::size_t kIntegrityAttrSize = 4 + 20;    // header + value
constexpr std::size_t kFingerprintAttrSize = 4 + 4;   // header + CRC
constexpr std::size_t kMaxErrorReason = 763;          // bytes of UTF-8

// Returns the byte as unsigned so that the shifts in be16 and be32 never see a sign-extended char.
// It does no bounds check: every caller must already know i is inside s.
std::uint8_t byteAt(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// Big-endian read: the bytes 0x01 0x02 at `at` give 0x0102. Bytes at and at+1 must exist.
std::uint16_t be16(std::string_view s, std::size_t at) {
    return static_cast<std::uint16_t>((byteAt(s, at) << 8) | byteAt(s, at + 1));
}

std::uint32_t be32(std::string_view s, std::size_t at) {
    return (std::uint32_t{byteAt(s, at)} << 24) | (std::uint32_t{byteAt(s, at + 1)} << 16) |
           (std::uint32_t{byteAt(s, at + 2)} << 8) | std::uint32_t{byteAt(s, at + 3)};
}

// Appends the high byte first, which is network order, as be16 reads it.
void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
}

void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
}

// Overwrites two bytes in place instead of appending; its only use here is patching the length
// field at offset 2 of an existing header.
void write16(std::string& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<char>(v >> 8);
    out[at + 1] = static_cast<char>(v & 0xFF);
}

// Rounds up to a multiple of 4: 0 stays 0, 5 becomes 8, 8 stays 8. Every attribute value and
// stream ChannelData payload is padded to this size.
constexpr std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Message type bits: M11..M7 C1 M6..M4 C0 M3..M0.
std::uint16_t encodeType(Method method, Class cls) {
    // Example: Allocate (0x003) with Success (2) gives 3 from the low method bits, 0 from C0, 0
    // from M4..M6, 0x100 from C1 and 0 from the top bits, so the type is 0x0103.
    const auto m = static_cast<std::uint16_t>(method) & 0x0FFF;
    const auto c = static_cast<std::uint16_t>(cls) & 0x3;
    return static_cast<std::uint16_t>((m & 0x000F) | ((c & 1) << 4) | ((m & 0x0070) << 1) | ((c & 2) << 7) |
                                      ((m & 0x0F80) << 2));
}

// Reverses encodeType by dropping the two class bits. For 0x0103 both shifted masks give 0 and the
// low nibble gives 3, so the method is Allocate.
Method decodeMethod(std::uint16_t type) {
    return static_cast<Method>(((type & 0x3E00) >> 2) | ((type & 0x00E0) >> 1) | (type & 0x000F));
}

// For 0x0103, (0x0103 >> 7) & 2 is 2 and (0x0103 >> 4) & 1 is 0, so the class is 2, Success.
Class decodeClass(std::uint16_t type) { return static_cast<Class>(((type >> 7) & 0x2) | ((type >> 4) & 0x1)); }

std::uint32_t crc32Of(std::string_view bytes) {
    // zlib takes uInt lengths; STUN messages never exceed 64 KiB + header.
    return static_cast<std::uint32_t>(
        ::crc32(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

EVP_MAC* hmacAlgorithm() {
    // Fetched once and shared: an EVP_MAC may be used from any thread, each
    // computation gets its own context.
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    // Null when the HMAC algorithm could not be fetched. The static is initialised only once, so a
    // failed fetch makes every later HMAC fail as well.
    return mac;
}

// HMAC-SHA-1 over `header` (the 20-byte header as it must be authenticated)
// followed by `rest`. Empty optional when OpenSSL refuses.
std::optional<std::array<unsigned char, kIntegritySize>> hmacSha1(std::string_view key, std::string_view header,
                                                                  std::string_view rest) {
    EVP_MAC* mac = hmacAlgorithm();
    if (mac == nullptr) return std::nullopt;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    if (ctx == nullptr) return std::nullopt;
    // Kept as a writable array because the OSSL_PARAM constructor takes a non-const char pointer;
    // the size 0 makes OpenSSL take the length from the terminator.
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    // An empty key still needs a non-null pointer for OpenSSL to take it.
    static const unsigned char kNoKey = 0;
    const auto* keyBytes = key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
    std::array<unsigned char, kIntegritySize> out{};
    std::size_t outLen = 0;
    // Each step runs only when the previous one returned 1. The output must be exactly 20 bytes,
    // so any other digest size also counts as a failure.
    const bool ok = EVP_MAC_init(ctx, keyBytes, key.size(), params) == 1 &&
                    EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(header.data()), header.size()) == 1 &&
                    EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(rest.data()), rest.size()) == 1 &&
                    EVP_MAC_final(ctx, out.data(), &outLen, out.size()) == 1 && outLen == out.size();
    // The context is freed on both outcomes before the result is looked at, so a failed step leaks
    // nothing.
    EVP_MAC_CTX_free(ctx);
    if (!ok) return std::nullopt;
    return out;
}

}  // namespace

// Returns the first match in message order, and later duplicates are never seen. The pointer
// refers into `attributes`, so it stays valid only while that vector is unchanged.
const Attribute* StunMessage::find(std::uint16_t type) const {
    for (const auto& a : attributes) {
        if (a.type == type) return &a;
    }
    return nullptr;
}

// Reads only the first 4 bytes. Example: 00 01 00 08 is STUN with body 8, giving 28. 40 00 00 05
// is ChannelData with 5 data bytes, giving 4 + 8 = 12. First bits 10 or 11 give 0, which a stream
// reader cannot recover from.
std::size_t frameLength(std::string_view head) {
    if (head.size() < 4) return 0;
    const auto top = byteAt(head, 0) & 0xC0;
    const std::size_t length = be16(head, 2);
    if (top == 0x00) return kHeaderSize + length;
    if (top == 0x40) return 4 + padded(length);
    return 0;
}

// Checks neither the length field nor the attributes, so a true result does not mean parseStun
// will succeed.
bool looksLikeStun(std::string_view bytes) {
    return bytes.size() >= kHeaderSize && (byteAt(bytes, 0) & 0xC0) == 0 && be32(bytes, 4) == kMagicCookie;
}

Result<StunMessage> parseStun(std::string_view bytes) {
    if (bytes.size() < kHeaderSize) return fail("stun: message too short");
    if ((byteAt(bytes, 0) & 0xC0) != 0) return fail("stun: first two bits of the message type are not zero");
    if (be32(bytes, 4) != kMagicCookie) return fail("stun: wrong magic cookie");
    const std::size_t length = be16(bytes, 2);
    if (length % 4 != 0) return fail("stun: message length is not a multiple of 4");
    // The size must match exactly, so trailing bytes fail as well as truncation. Stream readers
    // therefore cut each message to 20 + length with frameLength before parsing.
    if (length != bytes.size() - kHeaderSize) return fail("stun: message length does not match the bytes received");

    const std::uint16_t type = be16(bytes, 0);
    // raw keeps the whole input, so checkIntegrity can hash the header and the attribute prefix
    // again later without copying.
    StunMessage m{decodeMethod(type), decodeClass(type), {}, {}, bytes};
    // The transaction ID is bytes 8 to 19, right after the magic cookie.
    for (std::size_t i = 0; i < m.transactionId.size(); ++i) m.transactionId[i] = byteAt(bytes, 8 + i);

    // Set by the first MESSAGE-INTEGRITY. A second MESSAGE-INTEGRITY is then dropped like any
    // other later attribute, so each parsed message holds at most one.
    bool afterIntegrity = false;
    std::size_t pos = kHeaderSize;
    while (pos < bytes.size()) {
        // room is positive here because of the loop condition, and the check on the next line
        // keeps room - 4 from wrapping below zero.
        const std::size_t room = bytes.size() - pos;
        if (room < 4) return fail("stun: attribute header overruns the message");
        const std::uint16_t attrType = be16(bytes, pos);
        const std::size_t attrLength = be16(bytes, pos + 2);
        // Example: with 12 bytes left, 8 are available for a value. A length of 6 or 8 passes, and
        // 9 fails here.
        if (attrLength > room - 4) return fail("stun: attribute value overruns the message");
        // The value may fit while its padding does not. With 6 bytes after the header, a length of
        // 5 fits but needs 8 with padding, so it fails here.
        if (padded(attrLength) > room - 4) return fail("stun: attribute padding missing");
        const std::string_view value = bytes.substr(pos + 4, attrLength);
        const std::size_t next = pos + 4 + padded(attrLength);

        if (attrType == attr::Fingerprint) {
            if (attrLength != 4) return fail("stun: FINGERPRINT must be 4 bytes");
            if (next != bytes.size()) return fail("stun: FINGERPRINT is not the last attribute");
            // The CRC covers every byte before the FINGERPRINT header, including the header length
            // as received. Because FINGERPRINT must end the message, that length already counts
            // it, which matches what addFingerprint hashes.
            if (be32(value, 0) != (crc32Of(bytes.substr(0, pos)) ^ kFingerprintXor))
                return fail("stun: FINGERPRINT does not match the message");
            // The offset is recorded for every kept attribute; checkIntegrity needs the
            // MESSAGE-INTEGRITY offset to rebuild the hashed prefix.
            m.attributes.push_back(Attribute{attrType, value, pos});
        } else if (afterIntegrity) {
            // Only FINGERPRINT may follow MESSAGE-INTEGRITY; anything else is
            // not covered by the HMAC and so is dropped unread.
        } else {
            if (attrType == attr::MessageIntegrity) {
                // A wrong size fails the whole parse rather than dropping the attribute, so
                // checkIntegrity can rely on 20 bytes.
                if (attrLength != kIntegritySize) return fail("stun: MESSAGE-INTEGRITY must be 20 bytes");
                afterIntegrity = true;
            }
            m.attributes.push_back(Attribute{attrType, value, pos});
        }
        pos = next;
    }
    return m;
}

// Hashes the text username:realm:password and returns the 16 raw MD5 bytes, not hex. It throws
// instead of returning an error, so callers that construct keys must handle the exception.
std::string longTermKey(std::string_view username, std::string_view realm, std::string_view password) {
    std::string input;
    input.reserve(username.size() + realm.size() + password.size() + 2);
    input.append(username).append(":").append(realm).append(":").append(password);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &digestLen, EVP_md5(), nullptr) != 1 || digestLen != 16)
        throw std::runtime_error("stun: MD5 is not available for the long-term key");
    return std::string(reinterpret_cast<const char*>(digest), digestLen);
}

bool checkIntegrity(const StunMessage& m, std::string_view key) {
    const Attribute* mi = m.find(attr::MessageIntegrity);
    // Uses the first MESSAGE-INTEGRITY, which parseStun makes the only one. A message with no
    // MESSAGE-INTEGRITY fails, whatever the key.
    if (mi == nullptr || mi->value.size() != kIntegritySize) return false;
    // Bounds are checked again here because the message may not come from parseStun; otherwise the
    // substrings below could run past raw.
    if (m.raw.size() < kHeaderSize || mi->offset < kHeaderSize || mi->offset + kIntegrityAttrSize > m.raw.size())
        return false;
    // The HMAC covers the header with its length as if MESSAGE-INTEGRITY
    // ended the message, then every attribute before it.
    std::string header(m.raw.substr(0, kHeaderSize));
    // Example: with MESSAGE-INTEGRITY at offset 40, the length becomes 40 - 20 + 24 = 44. A
    // FINGERPRINT after it is excluded, although the received header counted it.
    write16(header, 2, static_cast<std::uint16_t>(mi->offset - kHeaderSize + kIntegrityAttrSize));
    const auto mac = hmacSha1(key, header, m.raw.substr(kHeaderSize, mi->offset - kHeaderSize));
    if (!mac) return false;
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    return CRYPTO_memcmp(mac->data(), mi->value.data(), kIntegritySize) == 0;
}

// The family sits in byte 1 and byte 0 is ignored. The port is XORed with the cookie's top 16
// bits: port 3478 (0x0D96) travels as 0x2C84.
std::optional<boost::asio::ip::udp::endpoint> decodeXorAddress(std::string_view value, const TransactionId& tid) {
    if (value.size() < 4) return std::nullopt;
    const std::uint8_t family = byteAt(value, 1);
    const auto port = static_cast<std::uint16_t>(be16(value, 2) ^ (kMagicCookie >> 16));
    if (family == 0x01) {
        // An IPv4 value must be exactly 8 bytes: 4 for family and port, then 4 for the address.
        if (value.size() != 8) return std::nullopt;
        const boost::asio::ip::address_v4 a(be32(value, 4) ^ kMagicCookie);
        return boost::asio::ip::udp::endpoint(a, port);
    }
    if (family == 0x02) {
        if (value.size() != 20) return std::nullopt;
        // The IPv6 mask is the 4 cookie bytes followed by the 12 transaction ID bytes, so the same
        // ID must be used when building the value and when decoding it.
        std::array<std::uint8_t, 16> mask{};
        for (int i = 0; i < 4; ++i) mask[i] = static_cast<std::uint8_t>(kMagicCookie >> (24 - 8 * i));
        for (std::size_t i = 0; i < tid.size(); ++i) mask[4 + i] = tid[i];
        boost::asio::ip::address_v6::bytes_type raw{};
        for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<unsigned char>(byteAt(value, 4 + i) ^ mask[i]);
        return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v6(raw), port);
    }
    // Any family other than 1 or 2 is refused.
    return std::nullopt;
}

// The class is the low 3 bits of byte 2 and the number is byte 3. Class 4 with number 1 gives 401.
// Classes outside 3 to 6 and numbers of 100 or more give nullopt, and the reason is copied even
// when empty.
std::optional<ErrorCodeValue> decodeErrorCode(std::string_view value) {
    if (value.size() < 4) return std::nullopt;
    const int cls = byteAt(value, 2) & 0x07;
    const int number = byteAt(value, 3);
    if (cls < 3 || cls > 6 || number >= 100) return std::nullopt;
    return ErrorCodeValue{cls * 100 + number, std::string(value.substr(4))};
}

// Writes the 20-byte header with length 0. Each add corrects that length, so bytes() is always a
// well-formed message.
StunBuilder::StunBuilder(Method method, Class cls, const TransactionId& tid) : tid_(tid) {
    buf_.reserve(128);
    put16(buf_, encodeType(method, cls));
    put16(buf_, 0);
    put32(buf_, kMagicCookie);
    buf_.append(reinterpret_cast<const char*>(tid_.data()), tid_.size());
}

// Any body above 65535 throws, because the length field has only 16 bits.
void StunBuilder::setLength(std::size_t bodyLength) {
    if (bodyLength > 0xFFFF) throw std::length_error("stun: message body longer than 65535 bytes");
    write16(buf_, 2, static_cast<std::uint16_t>(bodyLength));
}

StunBuilder& StunBuilder::add(std::uint16_t type, std::string_view value) {
    if (value.size() > 0xFFFF) throw std::length_error("stun: attribute value longer than 65535 bytes");
    // The new body size includes the attribute's header and padding. Example: from an empty body,
    // a 5-byte value gives 0 + 4 + 8 = 12, and 3 zero bytes follow the value.
    const std::size_t body = buf_.size() - kHeaderSize + 4 + padded(value.size());
    setLength(body);  // throws before anything is appended
    put16(buf_, type);
    put16(buf_, static_cast<std::uint16_t>(value.size()));
    buf_.append(value);
    buf_.append(padded(value.size()) - value.size(), '\0');
    return *this;
}

// Sends the 4 bytes big-endian, as the LIFETIME and FINGERPRINT values expect.
StunBuilder& StunBuilder::addU32(std::uint16_t type, std::uint32_t value) {
    std::string v;
    put32(v, value);
    return add(type, v);
}

// Mirrors decodeXorAddress. A v4-mapped IPv6 address is written as family 2 because only is_v4 is
// tested, and the IPv6 mask uses this builder's transaction ID.
StunBuilder& StunBuilder::addXorAddress(std::uint16_t type, const boost::asio::ip::udp::endpoint& ep) {
    std::string v;
    const auto port = static_cast<std::uint16_t>(ep.port() ^ (kMagicCookie >> 16));
    if (ep.address().is_v4()) {
        v.push_back('\0');
        v.push_back('\x01');
        put16(v, port);
        put32(v, ep.address().to_v4().to_uint() ^ kMagicCookie);
    } else {
        v.push_back('\0');
        v.push_back('\x02');
        put16(v, port);
        const auto raw = ep.address().to_v6().to_bytes();
        for (std::size_t i = 0; i < raw.size(); ++i) {
            const std::uint8_t mask =
                i < 4 ? static_cast<std::uint8_t>(kMagicCookie >> (24 - 8 * i)) : tid_[i - 4];
            v.push_back(static_cast<char>(raw[i] ^ mask));
        }
    }
    return add(type, v);
}

StunBuilder& StunBuilder::addErrorCode(int code, std::string_view reason) {
    if (code < 300 || code > 699) throw std::invalid_argument("stun: error code outside 300-699");
    // The limit is exceeded here, so byte kMaxErrorReason exists and the loop below can read it.
    if (reason.size() > kMaxErrorReason) {
        // Cut on a character boundary: never leave half a UTF-8 sequence.
        std::size_t cut = kMaxErrorReason;
        while (cut > 0 && (byteAt(reason, cut) & 0xC0) == 0x80) --cut;
        reason = reason.substr(0, cut);
    }
    std::string v;
    // Two zero bytes come first, then the hundreds and the rest: 404 becomes class 4 and number 4,
    // the layout decodeErrorCode reads back.
    put16(v, 0);
    v.push_back(static_cast<char>(code / 100));
    v.push_back(static_cast<char>(code % 100));
    v.append(reason);
    return add(attr::ErrorCode, v);
}

// Each type takes 2 bytes. An odd count gives a value length not divisible by 4, and add pads it.
StunBuilder& StunBuilder::addUnknownAttributes(const std::vector<std::uint16_t>& types) {
    std::string v;
    for (auto t : types) put16(v, t);
    return add(attr::UnknownAttributes, v);
}

// Must be called after every attribute it has to cover and before addFingerprint. parseStun drops
// anything else that follows MESSAGE-INTEGRITY.
StunBuilder& StunBuilder::addIntegrity(std::string_view key) {
    const std::size_t before = buf_.size() - kHeaderSize;
    // The header length must already count MESSAGE-INTEGRITY when it is hashed, because
    // checkIntegrity rebuilds the header that way.
    setLength(before + kIntegrityAttrSize);
    const std::string_view all(buf_);
    const auto mac = hmacSha1(key, all.substr(0, kHeaderSize), all.substr(kHeaderSize));
    if (!mac) {
        // Restores the previous length so the buffer is still well-formed after the exception.
        setLength(before);
        throw std::runtime_error("stun: HMAC-SHA-1 is not available");
    }
    // add recomputes the same length that setLength already wrote, so the hashed header matches
    // the one sent.
    return add(attr::MessageIntegrity, std::string_view(reinterpret_cast<const char*>(mac->data()), mac->size()));
}

StunBuilder& StunBuilder::addFingerprint() {
    // FINGERPRINT is counted in the length before the CRC, as parseStun expects. Anything added
    // later would make the CRC wrong, so this call must come last.
    setLength(buf_.size() - kHeaderSize + kFingerprintAttrSize);
    const std::uint32_t crc = crc32Of(buf_) ^ kFingerprintXor;
    return addU32(attr::Fingerprint, crc);
}

// Example with a length of 5: a stream frame must carry exactly 8 bytes after the header, while a
// datagram may carry 5 to 8. The returned data is always the 5 bytes without padding.
std::optional<ChannelData> parseChannelData(std::string_view bytes, bool stream) {
    if (bytes.size() < 4) return std::nullopt;
    const std::uint16_t channel = be16(bytes, 0);
    // Channel numbers outside 0x4000 to 0x7FFF are refused, as are STUN bytes that start with
    // 0x00.
    if (channel < 0x4000 || channel > 0x7FFF) return std::nullopt;
    const std::size_t length = be16(bytes, 2);
    const std::size_t body = bytes.size() - 4;
    if (stream) {
        if (body != padded(length)) return std::nullopt;
    } else {
        // Datagrams may carry the padding or not, but nothing past it.
        if (body < length || body > padded(length)) return std::nullopt;
    }
    return ChannelData{channel, bytes.substr(4, length)};
}

std::string makeChannelData(std::uint16_t channel, std::string_view data, bool stream) {
    if (data.size() > 0xFFFF) throw std::length_error("channeldata: data longer than 65535 bytes");
    std::string out;
    out.reserve(4 + padded(data.size()));
    put16(out, channel);
    put16(out, static_cast<std::uint16_t>(data.size()));
    out.append(data);
    // Only stream frames are padded. A datagram carries exactly 4 + data.size() bytes, as
    // parseChannelData accepts.
    if (stream) out.append(padded(data.size()) - data.size(), '\0');
    return out;
}

}  // namespace orx::relay
