// STUN messages (RFC 5389) and TURN ChannelData (RFC 5766): parsing with
// strict bounds checks, building, MESSAGE-INTEGRITY with the long-term key
// and FINGERPRINT.
//
// A parsed StunMessage is a view: its attributes point into the buffer it
// was parsed from, which must outlive it. Everything here is pure and
// thread-safe.
#pragma once
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace orx::relay {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;

enum class Method : std::uint16_t {
    Binding = 0x001,
    Allocate = 0x003,
    Refresh = 0x004,
    Send = 0x006,
    Data = 0x007,
    CreatePermission = 0x008,
    ChannelBind = 0x009,
};

enum class Class : std::uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

namespace attr {
inline constexpr std::uint16_t MappedAddress = 0x0001;
inline constexpr std::uint16_t Username = 0x0006;
inline constexpr std::uint16_t MessageIntegrity = 0x0008;
inline constexpr std::uint16_t ErrorCode = 0x0009;
inline constexpr std::uint16_t UnknownAttributes = 0x000A;
inline constexpr std::uint16_t ChannelNumber = 0x000C;
inline constexpr std::uint16_t Lifetime = 0x000D;
inline constexpr std::uint16_t XorPeerAddress = 0x0012;
inline constexpr std::uint16_t Data = 0x0013;
inline constexpr std::uint16_t Realm = 0x0014;
inline constexpr std::uint16_t Nonce = 0x0015;
inline constexpr std::uint16_t XorRelayedAddress = 0x0016;
inline constexpr std::uint16_t RequestedAddressFamily = 0x0017;
inline constexpr std::uint16_t EvenPort = 0x0018;
inline constexpr std::uint16_t RequestedTransport = 0x0019;
inline constexpr std::uint16_t DontFragment = 0x001A;
inline constexpr std::uint16_t XorMappedAddress = 0x0020;
inline constexpr std::uint16_t ReservationToken = 0x0022;
inline constexpr std::uint16_t Software = 0x8022;
inline constexpr std::uint16_t Fingerprint = 0x8028;
}  // namespace attr

using TransactionId = std::array<std::uint8_t, 12>;

struct Attribute {
    std::uint16_t type;
    std::string_view value;  // without padding
    std::size_t offset;      // of the attribute's 4-byte header within the message
};

struct StunMessage {
    Method method;
    Class cls;
    TransactionId transactionId;
    std::vector<Attribute> attributes;  // in message order
    std::string_view raw;               // the whole message (header + attributes)

    // The first attribute of a type, or nullptr.
    const Attribute* find(std::uint16_t type) const;
};

// The length of the STUN message or ChannelData frame at the start of a
// stream buffer, once at least 4 bytes are there: 20 + length for STUN,
// 4 + length rounded up to a multiple of 4 for ChannelData (stream framing
// pads ChannelData). 0 when the first bytes are neither.
std::size_t frameLength(std::string_view head);

// True when the bytes start like a STUN message (first two bits 0, magic
// cookie in place).
bool looksLikeStun(std::string_view bytes);

// Parses one whole STUN message. Checks: at least 20 bytes, first two bits
// zero, magic cookie, length a multiple of 4 and equal to the bytes after the
// header, every attribute inside the message, padding present, FINGERPRINT
// (when present) last and correct, nothing but FINGERPRINT after
// MESSAGE-INTEGRITY (later attributes are ignored per RFC 5389 15.4 — they
// are dropped from `attributes`).
Result<StunMessage> parseStun(std::string_view bytes);

// RFC 5389 long-term credential key: MD5(username ":" realm ":" password).
std::string longTermKey(std::string_view username, std::string_view realm, std::string_view password);

// Checks MESSAGE-INTEGRITY (HMAC-SHA-1 over the message up to the attribute,
// with the header length covering it) in constant time. False when absent.
bool checkIntegrity(const StunMessage& m, std::string_view key);

// Decodes XOR-MAPPED-ADDRESS style values (IPv4 and IPv6).
std::optional<boost::asio::ip::udp::endpoint> decodeXorAddress(std::string_view value, const TransactionId& tid);

struct ErrorCodeValue {
    int code;
    std::string reason;
};
std::optional<ErrorCodeValue> decodeErrorCode(std::string_view value);

// Builds a STUN message attribute by attribute.
class StunBuilder {
public:
    StunBuilder(Method method, Class cls, const TransactionId& tid);

    StunBuilder& add(std::uint16_t type, std::string_view value);
    StunBuilder& addU32(std::uint16_t type, std::uint32_t value);
    StunBuilder& addXorAddress(std::uint16_t type, const boost::asio::ip::udp::endpoint& ep);
    StunBuilder& addErrorCode(int code, std::string_view reason);
    StunBuilder& addUnknownAttributes(const std::vector<std::uint16_t>& types);
    // MESSAGE-INTEGRITY over everything added so far.
    StunBuilder& addIntegrity(std::string_view key);
    StunBuilder& addFingerprint();

    const std::string& bytes() const { return buf_; }
    std::string take() { return std::move(buf_); }

private:
    void setLength(std::size_t bodyLength);
    TransactionId tid_;
    std::string buf_;
};

// TURN ChannelData (channel numbers 0x4000-0x7FFF).
struct ChannelData {
    std::uint16_t channel;
    std::string_view data;
};
// Parses one ChannelData message; `stream` accepts (and requires room for)
// the padding to 4 bytes that stream transports carry. Extra trailing bytes
// after the (padded) data are refused on datagrams only when they exceed the
// padding.
std::optional<ChannelData> parseChannelData(std::string_view bytes, bool stream);
// Writes a ChannelData message; `stream` pads it to a multiple of 4.
std::string makeChannelData(std::uint16_t channel, std::string_view data, bool stream);

}  // namespace orx::relay
