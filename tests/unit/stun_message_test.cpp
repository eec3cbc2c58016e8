/*
 * Checks the relay's STUN and ChannelData codec. parseStun, checkIntegrity and decodeXorAddress
 * run against sample messages, and StunBuilder output is read back through the parser. Other tests
 * cover the parser's refusals, ChannelData framing for datagrams and streams, and frameLength
 * splitting a byte stream. Parsed messages and ChannelData hold string_view slices into the
 * caller's buffer, so the buffer must outlive them; several tests compare those pointers directly.
 * A randomized test mutates valid frames and checks that whatever is accepted stays inside its
 * buffer.
 */
#include "relay/stun_message.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <stdexcept>

namespace orx::relay {
namespace {

namespace ip = boost::asio::ip;
using ip::udp;

// Turns hex text into bytes, two digits per byte with the first as the high nibble; other
// characters are skipped, so "6e 00" and "6e00" give the same two bytes.
std::string fromHex(std::string_view hex) {
    std::string out;
    int high = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;  // spaces and line breaks between groups
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<char>(high * 16 + v));
            high = -1;
        }
    }
    // A leftover nibble means an odd digit count, which would otherwise be dropped without notice.
    if (high >= 0) throw std::invalid_argument("odd number of hex digits");
    return out;
}

// Reads a big-endian 16-bit value at byte offset at; casting through uint8_t stops bytes above
// 0x7f from sign-extending. The bytes 0x80 0x22 give 0x8022.
std::uint16_t get16(std::string_view s, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(s[at]) << 8) | static_cast<std::uint8_t>(s[at + 1]));
}

// Writes v big-endian, high byte first, so tests can edit header and attribute length fields in
// place.
void set16(std::string& s, std::size_t at, std::uint16_t v) {
    s[at] = static_cast<char>(v >> 8);
    s[at + 1] = static_cast<char>(v & 0xFF);
}

// Lists attribute types in parse order so a test can compare the whole sequence at once.
std::vector<std::uint16_t> typesOf(const StunMessage& m) {
    std::vector<std::uint16_t> out;
    for (const auto& a : m.attributes) out.push_back(a.type);
    return out;
}

// Attribute types without a name in attr, used only for the sample request's attribute list.
constexpr std::uint16_t kPriority = 0x0024;
constexpr std::uint16_t kIceControlled = 0x8029;

// The published sample messages for STUN: the request and the two responses
// share one transaction and one short-term password; the last request uses a
// long-term credential.
const std::string kSampleRequest = fromHex(
    "00 01 00 58  21 12 a4 42  b7 e7 a7 01  bc 34 d6 86  fa 87 df ae"
    "80 22 00 10  53 54 55 4e  20 74 65 73  74 20 63 6c  69 65 6e 74"
    "00 24 00 04  6e 00 01 ff"
    "80 29 00 08  93 2f f9 b1  51 26 3b 36"
    "00 06 00 09  65 76 74 6a  3a 68 36 76  59 20 20 20"
    "00 08 00 14  9a ea a7 0c  bf d8 cb 56  78 1e f2 b5  b2 d3 f2 49  c1 b5 71 a2"
    "80 28 00 04  e5 7a 3b cf");

const std::string kSampleIpv4Response = fromHex(
    "01 01 00 3c  21 12 a4 42  b7 e7 a7 01  bc 34 d6 86  fa 87 df ae"
    "80 22 00 0b  74 65 73 74  20 76 65 63  74 6f 72 20"
    "00 20 00 08  00 01 a1 47  e1 12 a6 43"
    "00 08 00 14  2b 91 f5 99  fd 9e 90 c3  8c 74 89 f9  2a f9 ba 53  f0 6b e7 d7"
    "80 28 00 04  c0 7d 4c 96");

const std::string kSampleIpv6Response = fromHex(
    "01 01 00 48  21 12 a4 42  b7 e7 a7 01  bc 34 d6 86  fa 87 df ae"
    "80 22 00 0b  74 65 73 74  20 76 65 63  74 6f 72 20"
    "00 20 00 14  00 02 a1 47  01 13 a9 fa  a5 d3 f1 79  bc 25 f4 b5  be d2 b9 d9"
    "00 08 00 14  a3 82 95 4e  4b e6 7b f1  17 84 c9 7c  82 92 c2 75  bf e3 ed 41"
    "80 28 00 04  c8 fb 0b 4c");

const std::string kSampleLongTermRequest = fromHex(
    "00 01 00 60  21 12 a4 42  78 ad 34 33  c6 ad 72 c0  29 da 41 2e"
    "00 06 00 12  e3 83 9e e3  83 88 e3 83  aa e3 83 83  e3 82 af e3  82 b9 00 00"
    "00 15 00 1c  66 2f 2f 34  39 39 6b 39  35 34 64 36  4f 4c 33 34  6f 4c 39 46  53 54 76 79  36 34 73 41"
    "00 14 00 0b  65 78 61 6d  70 6c 65 2e  6f 72 67 00"
    "00 08 00 14  f6 70 24 65  6d d6 4a 3e  02 b8 e0 71  2e 85 c9 a2  8c a8 96 66");

const std::string kShortTermPassword = "VOgYmcXo6WrTqBz/QlBxDz";
// マトリックス in UTF-8.
const std::string kLongTermUser = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";

// The key is derived from user, realm and password; checkIntegrity needs it, not the password, for
// the long-term sample.
std::string longTermVectorKey() { return longTermKey(kLongTermUser, "example.org", "TheMatrIX"); }

// One sample and what parsing it must yield. key is the secret checkIntegrity must accept, types
// lists the attributes in order, and hasFingerprint says whether the sample ends in FINGERPRINT.
// bytes points at the sample itself so a test can check that the parse returns slices of that very
// buffer.
struct Vector {
    const char* name;
    const std::string* bytes;
    std::string key;
    Method method;
    Class cls;
    TransactionId tid;
    std::vector<std::uint16_t> types;
    bool hasFingerprint;
};

std::vector<Vector> vectors() {
    // The first three samples share this 12-byte transaction ID.
    const TransactionId shared{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
    return {
        {"request", &kSampleRequest, kShortTermPassword, Method::Binding, Class::Request, shared,
         {attr::Software, kPriority, kIceControlled, attr::Username, attr::MessageIntegrity, attr::Fingerprint}, true},
        {"ipv4 response", &kSampleIpv4Response, kShortTermPassword, Method::Binding, Class::Success, shared,
         {attr::Software, attr::XorMappedAddress, attr::MessageIntegrity, attr::Fingerprint}, true},
        {"ipv6 response", &kSampleIpv6Response, kShortTermPassword, Method::Binding, Class::Success, shared,
         {attr::Software, attr::XorMappedAddress, attr::MessageIntegrity, attr::Fingerprint}, true},
        {"long-term request", &kSampleLongTermRequest, longTermVectorKey(), Method::Binding, Class::Request,
         TransactionId{0x78, 0xad, 0x34, 0x33, 0xc6, 0xad, 0x72, 0xc0, 0x29, 0xda, 0x41, 0x2e},
         {attr::Username, attr::Nonce, attr::Realm, attr::MessageIntegrity}, false},
    };
}

TEST(StunVectors, ParseAndAuthenticate) {
    for (const auto& v : vectors()) {
        SCOPED_TRACE(v.name);
        auto m = parseStun(*v.bytes);
        ASSERT_TRUE(m.has_value()) << m.error().message;
        EXPECT_EQ(m->method, v.method);
        EXPECT_EQ(m->cls, v.cls);
        EXPECT_EQ(m->transactionId, v.tid);
        EXPECT_EQ(typesOf(*m), v.types);
        // raw must be a view of the input itself, with the same address and size, not a copy.
        EXPECT_EQ(m->raw.data(), v.bytes->data());
        EXPECT_EQ(m->raw.size(), v.bytes->size());
        EXPECT_TRUE(looksLikeStun(*v.bytes));
        // For a STUN message, frameLength is the 20-byte header plus the header's length field,
        // which covers the whole sample.
        EXPECT_EQ(frameLength(*v.bytes), v.bytes->size());

        // The key must match exactly: an appended byte, an empty key and a change in one letter's
        // case all fail.
        EXPECT_TRUE(checkIntegrity(*m, v.key));
        EXPECT_FALSE(checkIntegrity(*m, v.key + "x"));
        EXPECT_FALSE(checkIntegrity(*m, ""));
        EXPECT_FALSE(checkIntegrity(*m, "VOkJxbRl1RmTxUk/WvJxBT"));
        // The long-term sample has no FINGERPRINT, which the bit-flip test also relies on.
        EXPECT_EQ(m->find(attr::Fingerprint) != nullptr, v.hasFingerprint);
    }
}

TEST(StunVectors, AttributeValues) {
    auto req = parseStun(kSampleRequest);
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->find(attr::Software)->value, "STUN test client");
    EXPECT_EQ(req->find(attr::Username)->value, "evtj:h6vY");
    EXPECT_EQ(req->find(kPriority)->value, fromHex("6e0001ff"));
    // offset is where the attribute's 4-byte header starts, counted from the first byte of the
    // message's 20-byte header.
    EXPECT_EQ(req->find(attr::Username)->offset, 60u);
    // find gives nullptr for a type the message lacks.
    EXPECT_EQ(req->find(attr::Realm), nullptr);

    auto lt = parseStun(kSampleLongTermRequest);
    ASSERT_TRUE(lt.has_value());
    EXPECT_EQ(lt->find(attr::Username)->value, kLongTermUser);
    EXPECT_EQ(lt->find(attr::Nonce)->value, "f//499k954d6OL34oL9FSTvy64sA");
    EXPECT_EQ(lt->find(attr::Realm)->value, "example.org");
    // The long-term key is MD5 of "user:realm:password", not the password.
    EXPECT_EQ(longTermVectorKey().size(), 16u);
    // Using the raw password, or a key built from a wrong-case password or another username, all
    // fail.
    EXPECT_FALSE(checkIntegrity(*lt, "TheMatrIX"));
    EXPECT_FALSE(checkIntegrity(*lt, longTermKey(kLongTermUser, "example.org", "thematrix")));
    EXPECT_FALSE(checkIntegrity(*lt, longTermKey("evtj:h6vY", "example.org", "TheMatrIX")));
}

TEST(StunVectors, MappedAddresses) {
    struct Case {
        const std::string* bytes;
        udp::endpoint expected;
    };
    const Case cases[] = {
        {&kSampleIpv4Response, udp::endpoint(ip::make_address("192.0.2.1"), 32853)},
        {&kSampleIpv6Response, udp::endpoint(ip::make_address("2001:db8:1234:5678:11:2233:4455:6677"), 32853)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.address().to_string());
        auto m = parseStun(*c.bytes);
        ASSERT_TRUE(m.has_value());
        const Attribute* a = m->find(attr::XorMappedAddress);
        ASSERT_NE(a, nullptr);
        // decodeXorAddress removes the XOR mask and needs the transaction ID because an IPv6 mask
        // includes it.
        auto ep = decodeXorAddress(a->value, m->transactionId);
        ASSERT_TRUE(ep.has_value());
        EXPECT_EQ(*ep, c.expected);
        // The same bytes under another transaction decode differently for
        // IPv6 only: the IPv4 mask is the cookie alone.
        TransactionId other = m->transactionId;
        other[0] ^= 0xFF;
        EXPECT_EQ(*decodeXorAddress(a->value, other) == c.expected, c.expected.address().is_v4());
    }
}

// Any single flipped bit in a sample message is caught: by the parser's
// checks, by FINGERPRINT, or by MESSAGE-INTEGRITY. The one exception is the
// FINGERPRINT type itself: renamed, it becomes an unknown attribute after
// MESSAGE-INTEGRITY and is dropped, leaving an authentic message without it.
TEST(StunVectors, EveryBitFlipIsDetected) {
    for (const auto& v : vectors()) {
        SCOPED_TRACE(v.name);
        // FINGERPRINT is the last 8 bytes (4-byte header, 4-byte value), so fpOffset is its type
        // field. For a sample without it, fpOffset is one past the end and matches no byte.
        const std::size_t fpOffset = v.hasFingerprint ? v.bytes->size() - 8 : v.bytes->size();
        std::size_t undetected = 0;
        // Tries all 8 bits of every byte, one flip per fresh copy of the sample.
        for (std::size_t i = 0; i < v.bytes->size(); ++i) {
            for (int bit = 0; bit < 8; ++bit) {
                std::string b = *v.bytes;
                b[i] = static_cast<char>(b[i] ^ (1 << bit));
                auto m = parseStun(b);
                // A flip counts as detected if parsing fails or the key no longer authenticates
                // the message.
                if (!m || !checkIntegrity(*m, v.key)) continue;
                ++undetected;
                // An undetected flip must lie in the two type bytes of FINGERPRINT, and
                // MESSAGE-INTEGRITY must then be the last attribute kept.
                EXPECT_TRUE(i == fpOffset || i == fpOffset + 1) << "byte " << i << " bit " << bit;
                EXPECT_EQ(m->find(attr::Fingerprint), nullptr);
                EXPECT_EQ(m->attributes.back().type, attr::MessageIntegrity);
            }
        }
        // All 8 bits of both type bytes go unnoticed, so a sample with FINGERPRINT has exactly 16
        // undetected flips and one without has none.
        EXPECT_EQ(undetected, v.hasFingerprint ? 16u : 0u);
    }
}

TEST(StunBuilder, MethodAndClassBits) {
    struct Case {
        Method method;
        Class cls;
        std::uint16_t type;
    };
    // The 12 method bits and 2 class bits interleave in the 14-bit type. Take method 0x0ABC as an
    // indication: bits 0–3 give 0xC and the low class bit gives 0x10. Method bits 4–6 (value 3)
    // move to 0x60, and bits 7–11 (value 0x15) move to 0x2A00, for 0x2A7C in all. A success sets
    // 0x100 and an error 0x110.
    const Case cases[] = {
        {Method::Binding, Class::Request, 0x0001},
        {Method::Binding, Class::Indication, 0x0011},
        {Method::Binding, Class::Success, 0x0101},
        {Method::Binding, Class::Error, 0x0111},
        {Method::Allocate, Class::Request, 0x0003},
        {Method::Allocate, Class::Error, 0x0113},
        {Method::Refresh, Class::Success, 0x0104},
        {Method::Send, Class::Indication, 0x0016},
        {Method::Data, Class::Indication, 0x0017},
        {Method::CreatePermission, Class::Success, 0x0108},
        {Method::ChannelBind, Class::Error, 0x0119},
        {static_cast<Method>(0x0080), Class::Request, 0x0200},
        {static_cast<Method>(0x0010), Class::Request, 0x0020},
        {static_cast<Method>(0x0FFF), Class::Error, 0x3FFF},
        {static_cast<Method>(0x0ABC), Class::Indication, 0x2A7C},
    };
    const TransactionId tid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // A builder with no attributes yields just the 20-byte header with a zero length field.
        const std::string b = StunBuilder(c.method, c.cls, tid).bytes();
        ASSERT_EQ(b.size(), kHeaderSize);
        EXPECT_EQ(get16(b, 0), c.type);
        EXPECT_EQ(get16(b, 2), 0);
        auto m = parseStun(b);
        ASSERT_TRUE(m.has_value()) << m.error().message;
        EXPECT_EQ(m->method, c.method);
        EXPECT_EQ(m->cls, c.cls);
        EXPECT_EQ(m->transactionId, tid);
        EXPECT_TRUE(m->attributes.empty());
    }
}

TEST(StunBuilder, XorAddressesRoundTrip) {
    const TransactionId tid{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
    const udp::endpoint cases[] = {
        udp::endpoint(ip::make_address("192.0.2.1"), 32853),
        udp::endpoint(ip::make_address("0.0.0.0"), 0),
        udp::endpoint(ip::make_address("255.255.255.255"), 65535),
        udp::endpoint(ip::make_address("2001:db8:1234:5678:11:2233:4455:6677"), 32853),
        udp::endpoint(ip::make_address("::1"), 3478),
        udp::endpoint(ip::make_address("::ffff:10.1.2.3"), 49152),
        udp::endpoint(ip::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), 1),
    };
    for (const auto& ep : cases) {
        SCOPED_TRACE(ep.address().to_string());
        // Each endpoint is written as two attributes and both are decoded. The cases include
        // all-zero and all-ones addresses, ports 0 and 65535, and an IPv4-mapped IPv6 address,
        // which must stay IPv6.
        const std::string b = StunBuilder(Method::Allocate, Class::Success, tid)
                                  .addXorAddress(attr::XorRelayedAddress, ep)
                                  .addXorAddress(attr::XorMappedAddress, ep)
                                  .take();
        auto m = parseStun(b);
        ASSERT_TRUE(m.has_value()) << m.error().message;
        ASSERT_EQ(typesOf(*m), (std::vector<std::uint16_t>{attr::XorRelayedAddress, attr::XorMappedAddress}));
        const std::string_view value = m->attributes[0].value;
        // The value is a reserved zero byte, a family byte, a 2-byte port, then the address: 8
        // bytes for IPv4, 20 for IPv6.
        ASSERT_EQ(value.size(), ep.address().is_v4() ? 8u : 20u);
        EXPECT_EQ(value[0], '\0');
        EXPECT_EQ(value[1], ep.address().is_v4() ? '\x01' : '\x02');
        // Never the plain port on the wire unless the mask cancels it.
        EXPECT_EQ(get16(value, 2), ep.port() ^ 0x2112);
        EXPECT_EQ(decodeXorAddress(value, m->transactionId), ep);
        EXPECT_EQ(decodeXorAddress(m->attributes[1].value, m->transactionId), ep);
    }
    // The IPv4 and IPv6 encodings match the sample responses byte for byte.
    const std::string v4 = StunBuilder(Method::Binding, Class::Success, tid).addXorAddress(attr::XorMappedAddress, cases[0]).take();
    // The built message has only a 20-byte header and one attribute: a 4-byte attribute header and
    // an 8-byte IPv4 value (24 bytes for IPv6's 20-byte value). That is compared with the sample's
    // attribute bytes.
    EXPECT_EQ(v4.substr(20), kSampleIpv4Response.substr(36, 12));
    const std::string v6 = StunBuilder(Method::Binding, Class::Success, tid).addXorAddress(attr::XorMappedAddress, cases[3]).take();
    EXPECT_EQ(v6.substr(20), kSampleIpv6Response.substr(36, 24));
}

TEST(StunBuilder, DecodeXorAddressRefusesBadValues) {
    const TransactionId tid{};
    // Refused values: empty, shorter than the fixed part, an IPv4 value one byte short or long, an
    // IPv6 family with IPv4 size, and families 3 and 0.
    const std::string_view cases[] = {
        "",
        std::string_view("\x00\x01\xa1", 3),
        std::string_view("\x00\x01\xa1\x47\xe1\x12\xa6", 7),           // IPv4 one byte short
        std::string_view("\x00\x01\xa1\x47\xe1\x12\xa6\x43\x00", 9),   // IPv4 one byte long
        std::string_view("\x00\x02\xa1\x47\xe1\x12\xa6\x43", 8),       // IPv6 family, IPv4 size
        std::string_view("\x00\x03\xa1\x47\xe1\x12\xa6\x43", 8),       // unknown family
        std::string_view("\x00\x00\xa1\x47\xe1\x12\xa6\x43", 8),
    };
    for (auto c : cases) EXPECT_FALSE(decodeXorAddress(c, tid).has_value()) << c.size();
    // An all-zero 20-byte value with family 2 decodes; one extra byte makes it fail, so sizes must
    // be exact.
    std::string v6(20, '\0');
    v6[1] = '\x02';
    EXPECT_TRUE(decodeXorAddress(v6, tid).has_value());
    v6.push_back('\0');
    EXPECT_FALSE(decodeXorAddress(v6, tid).has_value());
}

TEST(StunBuilder, ErrorCodes) {
    struct Case {
        std::string value;
        std::optional<int> code;
        std::string reason;
    };
    // The value is two reserved bytes, a class byte whose low 3 bits are read, and a number byte
    // below 100. The code is class × 100 + number: "\x04\x01" gives 401 and "\x06\x63" gives 699.
    // A class outside 3–6, a number of 100, or fewer than 4 bytes is refused.
    const Case cases[] = {
        {std::string("\0\0\x03\x00", 4), 300, ""},
        {std::string("\0\0\x04\x01Unauthorized", 16), 401, "Unauthorized"},
        {std::string("\0\0\x04\x14Unknown Attribute", 21), 420, "Unknown Attribute"},
        {std::string("\0\0\x06\x63x", 5), 699, "x"},
        {std::string("\xff\xff\xfc\x01", 4), 401, ""},  // reserved bits are not read
        {std::string("\0\0\x02\x00", 4), std::nullopt, ""},
        {std::string("\0\0\x07\x00", 4), std::nullopt, ""},
        {std::string("\0\0\x04\x64", 4), std::nullopt, ""},  // number 100
        {std::string("\0\0\x04", 3), std::nullopt, ""},
        {std::string(), std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.size());
        auto e = decodeErrorCode(c.value);
        ASSERT_EQ(e.has_value(), c.code.has_value());
        if (e) {
            EXPECT_EQ(e->code, *c.code);
            EXPECT_EQ(e->reason, c.reason);
        }
    }

    // Building: class and number split, reason kept, over-long reasons cut on
    // a character boundary.
    const std::string longReason = std::string(761, 'a') + "\xc3\xa9\xc3\xa9";  // 765 bytes
    struct Built {
        int code;
        std::string reason;
        std::string expectedReason;
    };
    // Reasons are capped at 763 bytes. 761 'a' plus two 2-byte characters is 765 bytes and keeps
    // one character, 763 bytes. 762 'a' plus one such character is 764 bytes; a cut at 763 would
    // split that character, so only the 762 'a' remain.
    const Built built[] = {
        {401, "Unauthorized", "Unauthorized"},
        {438, "Stale Nonce", "Stale Nonce"},
        {300, "", ""},
        {699, "\xe9\x94\x99", "\xe9\x94\x99"},
        {500, longReason, std::string(761, 'a') + "\xc3\xa9"},
        {500, std::string(762, 'a') + "\xc3\xa9", std::string(762, 'a')},
    };
    for (const auto& b : built) {
        SCOPED_TRACE(b.code);
        const std::string bytes =
            StunBuilder(Method::Allocate, Class::Error, TransactionId{}).addErrorCode(b.code, b.reason).take();
        auto m = parseStun(bytes);
        ASSERT_TRUE(m.has_value()) << m.error().message;
        const Attribute* a = m->find(attr::ErrorCode);
        ASSERT_NE(a, nullptr);
        auto e = decodeErrorCode(a->value);
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->code, b.code);
        EXPECT_EQ(e->reason, b.expectedReason);
    }
    StunBuilder b(Method::Allocate, Class::Error, TransactionId{});
    // Codes outside 300–699 throw, and the failed calls leave the builder at its bare 20-byte
    // header.
    EXPECT_THROW(b.addErrorCode(299, "x"), std::invalid_argument);
    EXPECT_THROW(b.addErrorCode(700, "x"), std::invalid_argument);
    EXPECT_EQ(b.bytes().size(), kHeaderSize);
}

TEST(StunBuilder, FullResponseRoundTrip) {
    const TransactionId tid{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0xff, 0x80};
    const std::string key = longTermKey("alice", "orx", "secret");
    const udp::endpoint relayed(ip::make_address("203.0.113.7"), 50000);
    const udp::endpoint peer(ip::make_address("2001:db8::42"), 61000);
    const std::vector<std::uint16_t> unknown{0x0019, 0x8000, 0x7fff};
    // Chains every builder helper into one message, ending with MESSAGE-INTEGRITY then
    // FINGERPRINT, and reads it all back.
    const std::string b = StunBuilder(Method::Allocate, Class::Error, tid)
                              .addErrorCode(420, "Unknown Attribute")
                              .addUnknownAttributes(unknown)
                              .addXorAddress(attr::XorRelayedAddress, relayed)
                              .addXorAddress(attr::XorPeerAddress, peer)
                              .addU32(attr::Lifetime, 600)
                              .add(attr::Username, "alice")
                              .add(attr::Realm, "orx")
                              .add(attr::Nonce, "")
                              .addIntegrity(key)
                              .addFingerprint()
                              .take();
    // Each attribute is padded to a 4-byte boundary, and the length field counts every byte after
    // the 20-byte header.
    ASSERT_EQ(b.size() % 4, 0u);
    EXPECT_EQ(get16(b, 2), b.size() - kHeaderSize);

    auto m = parseStun(b);
    ASSERT_TRUE(m.has_value()) << m.error().message;
    EXPECT_EQ(m->method, Method::Allocate);
    EXPECT_EQ(m->cls, Class::Error);
    EXPECT_EQ(m->transactionId, tid);
    EXPECT_EQ(typesOf(*m), (std::vector<std::uint16_t>{attr::ErrorCode, attr::UnknownAttributes, attr::XorRelayedAddress,
                                                        attr::XorPeerAddress, attr::Lifetime, attr::Username,
                                                        attr::Realm, attr::Nonce, attr::MessageIntegrity,
                                                        attr::Fingerprint}));
    EXPECT_EQ(decodeErrorCode(m->find(attr::ErrorCode)->value)->code, 420);
    // UNKNOWN-ATTRIBUTES holds each type as a big-endian 16-bit value, three types in 6 bytes.
    const std::string_view ua = m->find(attr::UnknownAttributes)->value;
    ASSERT_EQ(ua.size(), 6u);
    for (std::size_t i = 0; i < unknown.size(); ++i) EXPECT_EQ(get16(ua, 2 * i), unknown[i]);
    // Padding after the 6-byte list is zeros.
    const std::size_t uaEnd = m->find(attr::UnknownAttributes)->offset + 4 + 6;
    EXPECT_EQ(b.substr(uaEnd, 2), std::string(2, '\0'));
    EXPECT_EQ(decodeXorAddress(m->find(attr::XorRelayedAddress)->value, tid), relayed);
    EXPECT_EQ(decodeXorAddress(m->find(attr::XorPeerAddress)->value, tid), peer);
    // LIFETIME 600 is written as the 32-bit big-endian value 0x00000258.
    EXPECT_EQ(m->find(attr::Lifetime)->value, fromHex("00000258"));
    EXPECT_EQ(m->find(attr::Username)->value, "alice");
    // An empty NONCE survives as an attribute with an empty value.
    EXPECT_EQ(m->find(attr::Nonce)->value, "");
    // Integrity still holds with FINGERPRINT added after it.
    EXPECT_TRUE(checkIntegrity(*m, key));
    EXPECT_FALSE(checkIntegrity(*m, longTermKey("alice", "orx", "Secret")));
}

// Integrity and fingerprint, each with and without the other.
TEST(StunBuilder, IntegrityAndFingerprintCombinations) {
    const TransactionId tid{1, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144};
    struct Case {
        bool integrity;
        bool fingerprint;
    };
    const Case cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.integrity) + std::to_string(c.fingerprint));
        StunBuilder builder(Method::Refresh, Class::Request, tid);
        builder.add(attr::Username, "bob").addU32(attr::Lifetime, 0);
        if (c.integrity) builder.addIntegrity("k");
        if (c.fingerprint) builder.addFingerprint();
        const std::string b = builder.take();
        auto m = parseStun(b);
        ASSERT_TRUE(m.has_value()) << m.error().message;
        EXPECT_EQ(m->find(attr::MessageIntegrity) != nullptr, c.integrity);
        EXPECT_EQ(m->find(attr::Fingerprint) != nullptr, c.fingerprint);
        // Without MESSAGE-INTEGRITY, checkIntegrity fails for any key.
        EXPECT_EQ(checkIntegrity(*m, "k"), c.integrity);
        EXPECT_FALSE(checkIntegrity(*m, "K"));
        // Changing the username must break whatever protects the message.
        std::string tampered = b;
        // Byte 24 is the first value byte of USERNAME, the first attribute: it follows the 20-byte
        // header and its own 4-byte header. "bob" becomes "Bob".
        tampered[24] = 'B';
        auto t = parseStun(tampered);
        // With FINGERPRINT the parser itself refuses the change. Without it the message parses but
        // either no longer authenticates or had no integrity to begin with.
        if (c.fingerprint) {
            ASSERT_FALSE(t.has_value());
            EXPECT_EQ(t.error().message, "stun: FINGERPRINT does not match the message");
        } else {
            ASSERT_TRUE(t.has_value());
            EXPECT_FALSE(checkIntegrity(*t, "k"));
        }
    }
}

TEST(StunBuilder, RefusesOversizedValues) {
    StunBuilder b(Method::Send, Class::Indication, TransactionId{});
    // A value of 0x10000 bytes cannot fit the 16-bit attribute length, so it throws.
    EXPECT_THROW(b.add(attr::Data, std::string(0x10000, 'x')), std::length_error);
    // 0xFFF7 bytes pad to 0xFFF8, and with the 4-byte attribute header the body is 0xFFFC.
    b.add(attr::Data, std::string(0xFFFF - 8, 'x'));  // body 0xFFFC: fits
    // One more attribute would take the body to 0x10004, past the 16-bit message length. It throws
    // and leaves the message unchanged.
    EXPECT_THROW(b.add(attr::Software, "x"), std::length_error);
    EXPECT_EQ(get16(b.bytes(), 2), 0xFFFC);
    EXPECT_TRUE(parseStun(b.bytes()).has_value());
}

TEST(StunParse, RefusesCorruptMessages) {
    const std::string valid = kSampleRequest;  // Software at 20, Username at 60, MI at 76, FP at 100
    const TransactionId tid{};
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    };
    // Copies the valid sample and applies one edit to the copy.
    auto edit = [&](auto f) {
        std::string b = valid;
        f(b);
        return b;
    };
    // The top two bits of byte 0 must be zero, and byte 7 is the cookie's last byte. The length
    // field holds 0x58: 0x59 is not a multiple of 4, and 0x5c and 0x54 disagree with the bytes
    // present. Bytes 22 and 102 are the SOFTWARE and FINGERPRINT length fields; setting 5 at 102
    // ends the value one byte past the buffer. Byte 30 lies inside SOFTWARE's value, which
    // FINGERPRINT covers.
    const Case cases[] = {
        {"empty", "", "stun: message too short"},
        {"truncated header", valid.substr(0, 19), "stun: message too short"},
        {"first bit set", edit([](std::string& b) { b[0] = static_cast<char>(b[0] | 0x80); }),
         "stun: first two bits"},
        {"second bit set", edit([](std::string& b) { b[0] = static_cast<char>(b[0] | 0x40); }),
         "stun: first two bits"},
        {"wrong cookie", edit([](std::string& b) { b[7] = 0x43; }), "stun: wrong magic cookie"},
        {"length not multiple of 4", edit([](std::string& b) { set16(b, 2, 0x59); }), "stun: message length is not"},
        {"length too long", edit([](std::string& b) { set16(b, 2, 0x5c); }), "stun: message length does not match"},
        {"length too short", edit([](std::string& b) { set16(b, 2, 0x54); }), "stun: message length does not match"},
        {"message cut at attribute", valid.substr(0, 96), "stun: message length does not match"},
        {"attribute overruns",
         edit([](std::string& b) { set16(b, 22, 0x0100); }), "stun: attribute value overruns"},
        {"last attribute overruns by one",
         edit([](std::string& b) { set16(b, 102, 5); }), "stun: attribute value overruns"},
        {"fingerprint wrong", edit([](std::string& b) { b.back() = static_cast<char>(b.back() ^ 1); }),
         "stun: FINGERPRINT does not match"},
        {"fingerprint over a changed byte", edit([](std::string& b) { b[30] = 'X'; }),
         "stun: FINGERPRINT does not match"},
        {"fingerprint not last",
         StunBuilder(Method::Binding, Class::Request, tid).addFingerprint().add(attr::Software, "x").take(),
         "stun: FINGERPRINT is not the last attribute"},
        {"fingerprint before integrity",
         StunBuilder(Method::Binding, Class::Request, tid).addFingerprint().addIntegrity("k").take(),
         "stun: FINGERPRINT is not the last attribute"},
        {"fingerprint of wrong size",
         StunBuilder(Method::Binding, Class::Request, tid).add(attr::Fingerprint, "12345678").take(),
         "stun: FINGERPRINT must be 4 bytes"},
        {"integrity too short",
         StunBuilder(Method::Binding, Class::Request, tid).add(attr::MessageIntegrity, std::string(16, 'm')).take(),
         "stun: MESSAGE-INTEGRITY must be 20 bytes"},
        {"integrity too long (SHA-256 size)",
         StunBuilder(Method::Binding, Class::Request, tid).add(attr::MessageIntegrity, std::string(32, 'm')).take(),
         "stun: MESSAGE-INTEGRITY must be 20 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = parseStun(c.bytes);
        ASSERT_FALSE(m.has_value());
        // Errors are matched by prefix, so more detail may follow the fixed start.
        EXPECT_TRUE(m.error().message.starts_with(c.error)) << m.error().message;
    }
}

TEST(StunParse, IgnoresAttributesAfterIntegrity) {
    const TransactionId tid{3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
    struct Case {
        bool fingerprint;
        std::vector<std::uint16_t> expected;
    };
    const Case cases[] = {
        {false, {attr::Username, attr::MessageIntegrity}},
        {true, {attr::Username, attr::MessageIntegrity, attr::Fingerprint}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fingerprint);
        StunBuilder builder(Method::Binding, Class::Request, tid);
        builder.add(attr::Username, "carol").addIntegrity("pw");
        // Appended by someone without the key: not covered by the HMAC.
        builder.add(attr::Software, "evil").add(attr::MessageIntegrity, std::string(3, 'x')).add(attr::Realm, "r");
        if (c.fingerprint) builder.addFingerprint();
        const std::string b = builder.take();
        auto m = parseStun(b);
        ASSERT_TRUE(m.has_value()) << m.error().message;
        // Nothing between MESSAGE-INTEGRITY and a final FINGERPRINT is kept. The bogus 3-byte
        // second MESSAGE-INTEGRITY is dropped before its size check could refuse the message.
        EXPECT_EQ(typesOf(*m), c.expected);
        EXPECT_EQ(m->find(attr::Software), nullptr);
        EXPECT_EQ(m->find(attr::Realm), nullptr);
        // raw still spans the whole buffer, ignored attributes included.
        EXPECT_EQ(m->raw.size(), b.size());
        // The HMAC is checked with the length cut back to the attribute.
        EXPECT_TRUE(checkIntegrity(*m, "pw"));
        EXPECT_FALSE(checkIntegrity(*m, "pW"));
    }
}

TEST(StunParse, LooksLikeStun) {
    struct Case {
        std::string bytes;
        bool expected;
    };
    // At least 20 header bytes are needed, the top two bits must be zero and the cookie exact. A
    // ChannelData frame starts with 0x40–0x7F, so its top bits are 01 and it is not taken for
    // STUN.
    const Case cases[] = {
        {kSampleRequest, true},
        {kSampleRequest.substr(0, 20), true},
        {kSampleRequest.substr(0, 19), false},
        {"", false},
        {std::string("\x40") + kSampleRequest.substr(1), false},
        {std::string("\x80") + kSampleRequest.substr(1), false},
        {kSampleRequest.substr(0, 4) + "\x21\x12\xa4\x43" + kSampleRequest.substr(8), false},
        {makeChannelData(0x4000, std::string(40, 'a'), true), false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(looksLikeStun(cases[i].bytes), cases[i].expected) << i;
}

TEST(StunChannelData, Parse) {
    struct Case {
        const char* name;
        std::string bytes;
        bool stream;
        std::optional<std::uint16_t> channel;
        std::string data;
    };
    // A ChannelData frame: a 2-byte channel, a 2-byte data length, then the data; here channel
    // 0x4000 with the 3 bytes "abc".
    const std::string_view abc("\x40\x00\x00\x03" "abc", 7);
    // As a datagram, the frame may carry padding up to the next multiple of 4: 7 or 8 bytes for
    // "abc", not 9. As a stream it must be exactly padded (8 bytes), and any further bytes are
    // refused. Channels must lie in 0x4000–0x7FFF.
    const Case cases[] = {
        {"datagram without padding", std::string(abc), false, 0x4000, "abc"},
        {"datagram with padding", std::string(abc) + '\0', false, 0x4000, "abc"},
        {"datagram past the padding", std::string(abc) + std::string(2, '\0'), false, std::nullopt, ""},
        {"datagram aligned plus one", std::string("\x7f\xff\x00\x04" "abcdX", 9), false, std::nullopt, ""},
        {"datagram aligned", std::string("\x7f\xff\x00\x04" "abcd", 8), false, 0x7fff, "abcd"},
        {"datagram data short", std::string(abc).substr(0, 6), false, std::nullopt, ""},
        {"empty data", std::string("\x40\x01\x00\x00", 4), false, 0x4001, ""},
        {"empty data stream", std::string("\x40\x01\x00\x00", 4), true, 0x4001, ""},
        {"three bytes", std::string("\x40\x00\x00", 3), false, std::nullopt, ""},
        {"nothing", "", true, std::nullopt, ""},
        {"channel below range", std::string("\x3f\xff\x00\x00", 4), false, std::nullopt, ""},
        {"channel above range", std::string("\x80\x00\x00\x00", 4), false, std::nullopt, ""},
        {"stun header", kSampleRequest, false, std::nullopt, ""},
        {"stream unpadded", std::string(abc), true, std::nullopt, ""},
        {"stream padded", std::string(abc) + '\0', true, 0x4000, "abc"},
        {"stream with next frame", std::string(abc) + std::string(5, '\0'), true, std::nullopt, ""},
        {"stream odd padding", std::string("\x40\x00\x00\x05" "abcde\0\0\0", 12), true, 0x4000, "abcde"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = parseChannelData(c.bytes, c.stream);
        ASSERT_EQ(d.has_value(), c.channel.has_value());
        if (d) {
            EXPECT_EQ(d->channel, *c.channel);
            EXPECT_EQ(d->data, c.data);
            // The data is a view into the input just after the 4-byte header, not a copy.
            EXPECT_EQ(d->data.data(), c.bytes.data() + 4);
        }
    }
}

TEST(StunChannelData, MakeRoundTrip) {
    for (std::size_t n = 0; n <= 9; ++n) {
        for (bool stream : {false, true}) {
            SCOPED_TRACE(std::to_string(n) + (stream ? " stream" : " datagram"));
            std::string data;
            for (std::size_t i = 0; i < n; ++i) data.push_back(static_cast<char>('a' + i));
            // Gives channels 0x4000, 0x5111, 0x6222 and 0x7333 in turn, all inside the allowed
            // range.
            const std::uint16_t channel = static_cast<std::uint16_t>(0x4000 + 0x1111 * (n % 4));
            const std::string b = makeChannelData(channel, data, stream);
            // Streams pad the data with zeros to a multiple of 4 and datagrams do not: n = 5 gives
            // 12 bytes for a stream and 9 for a datagram.
            const std::size_t expectedSize = 4 + (stream ? (n + 3) / 4 * 4 : n);
            ASSERT_EQ(b.size(), expectedSize);
            EXPECT_EQ(get16(b, 0), channel);
            EXPECT_EQ(get16(b, 2), n);
            EXPECT_EQ(b.substr(4 + n), std::string(expectedSize - 4 - n, '\0'));
            // frameLength reports the padded size for both forms, 12 for n = 5.
            EXPECT_EQ(frameLength(b), 4 + (n + 3) / 4 * 4);
            auto d = parseChannelData(b, stream);
            ASSERT_TRUE(d.has_value());
            EXPECT_EQ(d->channel, channel);
            EXPECT_EQ(d->data, data);
            // A padded frame is also a valid datagram.
            EXPECT_EQ(parseChannelData(makeChannelData(channel, data, true), false)->data, data);
        }
    }
    // 0x10000 data bytes do not fit the 16-bit length field.
    EXPECT_THROW(makeChannelData(0x4000, std::string(0x10000, 'x'), false), std::length_error);
}

TEST(StunFraming, FrameLength) {
    struct Case {
        std::string head;
        std::size_t expected;
    };
    // A STUN head gives 20 plus the length field, so only 4 bytes are needed and the cookie is not
    // read. A ChannelData head gives 4 plus the length rounded up to 4 (length 5 gives 12, 0xFFFF
    // gives 4 + 0x10000). A first byte of 0x80 or above, or fewer than 4 bytes, gives 0.
    const Case cases[] = {
        {kSampleRequest.substr(0, 4), 20 + 0x58},
        {std::string("\x00\x01\x00\x00", 4), 20},
        {std::string("\x3f\xff\xff\xfc", 4), 20 + 0xfffc},
        {std::string("\x40\x00\x00\x05", 4), 12},
        {std::string("\x7f\xff\x00\x04", 4), 8},
        {std::string("\x40\x00\x00\x00", 4), 4},
        {std::string("\x40\x00\xff\xff", 4), 4 + 0x10000},
        {std::string("\x80\x00\x00\x04", 4), 0},
        {std::string("\xc0\x00\x00\x04", 4), 0},
        {std::string("\xff\xff\xff\xff", 4), 0},
        {std::string("\x00\x01\x00", 3), 0},
        {"", 0},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(frameLength(cases[i].head), cases[i].expected) << i;
}

// A stream carrying STUN messages and ChannelData frames back to back is cut
// into the same frames by frameLength.
TEST(StunFraming, SplitsAStream) {
    // Padded ChannelData frames, an empty one among them, sit between two STUN messages.
    const std::vector<std::string> frames{
        kSampleRequest,
        makeChannelData(0x4001, "hello", true),
        makeChannelData(0x7ffe, "", true),
        kSampleLongTermRequest,
        makeChannelData(0x4002, std::string(1000, 'z'), true),
    };
    std::string streamBytes;
    for (const auto& f : frames) streamBytes += f;
    std::size_t pos = 0;
    std::size_t count = 0;
    // Each frame's size comes from frameLength on the remaining bytes; the count bound ends the
    // loop even if a size were wrong.
    while (pos < streamBytes.size() && count < frames.size()) {
        const std::string_view rest = std::string_view(streamBytes).substr(pos);
        const std::size_t n = frameLength(rest);
        ASSERT_EQ(n, frames[count].size()) << count;
        const std::string_view frame = rest.substr(0, n);
        // looksLikeStun picks the parser, and ChannelData must parse with stream framing.
        if (looksLikeStun(frame)) {
            EXPECT_TRUE(parseStun(frame).has_value());
        } else {
            EXPECT_TRUE(parseChannelData(frame, true).has_value());
        }
        pos += n;
        ++count;
    }
    EXPECT_EQ(count, frames.size());
    EXPECT_EQ(pos, streamBytes.size());
}

// Random damage to valid messages never crashes the parsers, and whatever is
// accepted stays inside the buffer it came from.
TEST(StunFuzz, RandomMutationsStayInBounds) {
    const TransactionId tid{0xaa, 0xbb, 0xcc, 0xdd, 1, 2, 3, 4, 5, 6, 7, 8};
    // The seeds cover the samples and builder output with an error code, unknown attributes, an
    // XOR address, data and integrity, plus ChannelData in both forms.
    const std::vector<std::string> seeds{
        kSampleRequest,
        kSampleIpv4Response,
        kSampleIpv6Response,
        kSampleLongTermRequest,
        StunBuilder(Method::Allocate, Class::Error, tid)
            .addErrorCode(401, "Unauthorized")
            .addUnknownAttributes({0x0019, 0x0022, 0x8000})
            .add(attr::Realm, "orx")
            .add(attr::Nonce, "abcdef")
            .addFingerprint()
            .take(),
        StunBuilder(Method::Send, Class::Indication, tid)
            .addXorAddress(attr::XorPeerAddress, udp::endpoint(ip::make_address("2001:db8::1"), 9))
            .add(attr::Data, "payload!")
            .take(),
        StunBuilder(Method::ChannelBind, Class::Request, tid).addU32(attr::ChannelNumber, 0x40000000).addIntegrity("k").take(),
        makeChannelData(0x4000, "channel data", false),
        makeChannelData(0x5000, "abcde", true),
    };
    // A fixed seed makes every run apply the same mutations, so a failure can be reproduced.
    std::mt19937 rng(20240611);
    // Uniform index in 0..n-1; every caller passes n of at least 1.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };

    std::size_t accepted = 0;
    std::size_t channelAccepted = 0;
    // The deadline caps the run time on slow machines; the check after the loop still expects
    // every round to finish.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    constexpr int kRounds = 20000;
    int round = 0;
    for (; round < kRounds && std::chrono::steady_clock::now() < deadline; ++round) {
        std::string b = seeds[pick(seeds.size())];
        // Applies one to three edits per copy.
        const int edits = 1 + static_cast<int>(pick(3));
        for (int e = 0; e < edits; ++e) {
            switch (pick(6)) {
                case 0:  // flip a bit
                    if (!b.empty()) b[pick(b.size())] ^= static_cast<char>(1 << pick(8));
                    break;
                case 1:  // overwrite a byte
                    if (!b.empty()) b[pick(b.size())] = static_cast<char>(pick(256));
                    break;
                case 2:  // cut
                    b.resize(pick(b.size() + 1));
                    break;
                case 3:  // append
                    for (std::size_t n = pick(9); n > 0; --n) b.push_back(static_cast<char>(pick(256)));
                    break;
                case 4:  // change an attribute length (aligned positions are header fields)
                    // Writes a length from 0 to 63 at byte 2 of a 4-aligned slot after the header,
                    // where an attribute's length sits while attributes still start on 4-byte
                    // boundaries.
                    if (b.size() >= 24) set16(b, 20 + 4 * pick((b.size() - 20) / 4) + 2, static_cast<std::uint16_t>(pick(64)));
                    break;
                default:  // keep the header length consistent so the attribute walk runs
                    if (b.size() >= 20) {
                        // Drops up to 3 trailing bytes so the body is a multiple of 4, then writes
                        // that body size into the header.
                        b.resize(b.size() & ~std::size_t{3});
                        set16(b, 2, static_cast<std::uint16_t>(b.size() - 20));
                    }
                    break;
            }
        }
        if (auto m = parseStun(b)) {
            ++accepted;
            ASSERT_EQ(m->raw.data(), b.data());
            ASSERT_EQ(m->raw.size(), b.size());
            // Attributes must come in order without overlap, each wholly inside the buffer. Each
            // value slice must sit at offset + 4, and each type must match the bytes there. A kept
            // FINGERPRINT must be last.
            std::size_t lastEnd = kHeaderSize;
            for (std::size_t i = 0; i < m->attributes.size(); ++i) {
                const auto& a = m->attributes[i];
                ASSERT_GE(a.offset, lastEnd);
                ASSERT_LE(a.offset + 4 + a.value.size(), b.size());
                ASSERT_EQ(a.value.data(), b.data() + a.offset + 4);
                ASSERT_EQ(get16(b, a.offset), a.type);
                if (a.type == attr::Fingerprint) {
                    ASSERT_EQ(i + 1, m->attributes.size());
                }
                if (a.type == attr::XorMappedAddress || a.type == attr::XorPeerAddress ||
                    a.type == attr::XorRelayedAddress)
                    (void)decodeXorAddress(a.value, m->transactionId);
                if (a.type == attr::ErrorCode) {
                    if (auto e = decodeErrorCode(a.value)) {
                        // Any error code that decodes must lie in 300–699.
                        ASSERT_TRUE(e->code >= 300 && e->code < 700);
                    }
                }
                lastEnd = a.offset + 4 + a.value.size();
            }
            (void)checkIntegrity(*m, "k");
        }
        for (bool stream : {false, true}) {
            if (auto d = parseChannelData(b, stream)) {
                ++channelAccepted;
                ASSERT_EQ(d->data.data(), b.data() + 4);
                ASSERT_LE(4 + d->data.size(), b.size());
                // At most 3 padding bytes may follow the data.
                ASSERT_LE(b.size() - 4 - d->data.size(), 3u);
            }
        }
        // The largest frames are a STUN message of 20 + 0xFFFF bytes and ChannelData of 4 +
        // 0x10000, both within 20 + 0x10000.
        ASSERT_LE(frameLength(b), 20u + 0x10000);
    }
    EXPECT_EQ(round, kRounds);
    // The mutations must keep reaching the accepting paths, or this checks
    // nothing.
    EXPECT_GT(accepted, 500u);
    EXPECT_GT(channelAccepted, 100u);
}

}  // namespace
}  // namespace orx::relay
