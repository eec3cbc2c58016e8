/*
 * Tests the WebSocket frame helpers. Client headers are parsed into a FrameHeader with a status of
 * Complete, NeedMore or ProtocolError, and masks are applied at any payload offset. Server headers
 * are written with the shortest length form, and close codes are checked against accepted and
 * rejected values. Each test runs a table of cases in a loop and tags any failure with the case's
 * name or value.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "signaling/ws_frame.hpp"

namespace orx::signaling::ws {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A client frame header: masked, with the length in the form asked for.
Bytes clientHeader(std::uint8_t b0, std::uint64_t len, int lengthBytes) {
    // The first byte carries FIN, the reserved bits and the opcode, exactly as the caller passes
    // them.
    Bytes h{b0};
    if (lengthBytes == 0) {
        // Only lengths up to 127 fit this form; the 0x80 bit marks the frame as masked.
        h.push_back(static_cast<std::uint8_t>(0x80 | len));
    } else if (lengthBytes == 2) {
        // The 126 marker is followed by the length in big-endian order, so 65535 becomes 0xFF,
        // 0xFF.
        h.insert(h.end(), {0x80 | 126, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
    } else {
        h.push_back(0x80 | 127);
        // Counting i down from 7 writes the most significant byte first: 65536 gives
        // 0,0,0,0,0,1,0,0.
        for (int i = 7; i >= 0; --i) h.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
    }
    // The mask key follows the length, so the header sizes are 2 + 0, 2 or 8 + 4, that is 6, 8 or
    // 14.
    h.insert(h.end(), {1, 2, 3, 4});
    return h;
}

TEST(WsFrame, ClientHeaders) {
    struct Case {
        const char* name;
        Bytes bytes;
        HeaderStatus status;
        // Both defaults stay zero for failing cases, whose header fields are never compared.
        std::uint64_t payload = 0;
        std::size_t headerSize = 0;
    } cases[] = {
        {"text, 7-bit length", clientHeader(0x81, 125, 0), HeaderStatus::Complete, 125, 6},
        {"16-bit length", clientHeader(0x81, 126, 2), HeaderStatus::Complete, 126, 8},
        {"16-bit length, largest", clientHeader(0x82, 65535, 2), HeaderStatus::Complete, 65535, 8},
        {"64-bit length", clientHeader(0x01, 65536, 8), HeaderStatus::Complete, 65536, 14},
        {"ping with payload", clientHeader(0x89, 125, 0), HeaderStatus::Complete, 125, 6},
        {"close, empty", clientHeader(0x88, 0, 0), HeaderStatus::Complete, 0, 6},
        {"one byte", Bytes{0x81}, HeaderStatus::NeedMore},
        {"mask missing its last byte", Bytes{0x81, 0x85, 1, 2, 3}, HeaderStatus::NeedMore},
        {"64-bit length cut short", Bytes{0x81, 0xFF, 0, 0, 0}, HeaderStatus::NeedMore},
        {"unmasked", Bytes{0x81, 0x05}, HeaderStatus::ProtocolError},
        {"reserved bit", clientHeader(0xC1, 5, 0), HeaderStatus::ProtocolError},
        {"reserved data opcode", clientHeader(0x83, 5, 0), HeaderStatus::ProtocolError},
        {"reserved control opcode", clientHeader(0x8B, 5, 0), HeaderStatus::ProtocolError},
        {"fragmented ping", clientHeader(0x09, 5, 0), HeaderStatus::ProtocolError},
        {"control longer than 125", clientHeader(0x89, 126, 2), HeaderStatus::ProtocolError},
        {"16-bit form for a short length", clientHeader(0x81, 125, 2), HeaderStatus::ProtocolError},
        {"64-bit form for a 16-bit length", clientHeader(0x81, 65535, 8), HeaderStatus::ProtocolError},
        {"64-bit length with the top bit", clientHeader(0x81, 1ull << 63, 8), HeaderStatus::ProtocolError},
    };
    for (const auto& c : cases) {
        FrameHeader h;
        EXPECT_EQ(parseClientHeader(c.bytes, h), c.status) << c.name;
        // After NeedMore or ProtocolError the contents of h are unspecified, so only the status is
        // checked.
        if (c.status != HeaderStatus::Complete) continue;
        EXPECT_EQ(h.payloadSize, c.payload) << c.name;
        EXPECT_EQ(h.headerSize, c.headerSize) << c.name;
        // FIN is the top bit of the first byte and the opcode is its low four bits.
        EXPECT_EQ(h.fin, (c.bytes[0] & 0x80) != 0) << c.name;
        EXPECT_EQ(static_cast<int>(h.opcode), c.bytes[0] & 0x0F) << c.name;
        EXPECT_EQ(Bytes(h.mask, h.mask + 4), (Bytes{1, 2, 3, 4})) << c.name;
    }
}

// Unmasking in pieces that start at any offset gives the same bytes as one
// pass; the wide loop and the byte tail agree.
TEST(WsFrame, MaskAppliesAtAnyOffset) {
    const std::uint8_t mask[4] = {0xA1, 0x5B, 0x00, 0xFF};
    std::string text = "The hub unmasks client frames in place, eight bytes at a time.";
    Bytes plain(text.begin(), text.end());
    Bytes whole = plain;
    // The reference result XORs each byte with the mask at its absolute index mod 4.
    for (std::size_t i = 0; i < whole.size(); ++i) whole[i] ^= mask[i % 4];
    // Split 0 leaves the first piece empty, and 8 matches the eight-byte step; odd splits start
    // mid-key.
    for (std::size_t split : {0u, 1u, 3u, 7u, 8u, 13u}) {
        Bytes b = plain;
        applyMask(b.data(), split, mask, 0);
        // The offset keeps the key's phase: with split 13 the second piece starts at mask[1].
        applyMask(b.data() + split, b.size() - split, mask, split);
        EXPECT_EQ(b, whole) << split;
        // XOR masking is its own inverse, so a whole pass from offset 0 restores the plain bytes.
        applyMask(b.data(), b.size(), mask);
        EXPECT_EQ(b, plain) << split;
    }
}

TEST(WsFrame, ServerHeadersUseTheShortestLength) {
    struct Case {
        std::uint64_t len;
        Bytes expected;
    } cases[] = {
        {0, {0x81, 0}},
        {125, {0x81, 125}},
        {126, {0x81, 126, 0, 126}},
        {65535, {0x81, 126, 0xFF, 0xFF}},
        {65536, {0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
    };
    for (const auto& c : cases) {
        std::uint8_t out[kMaxServerHeader];
        // No mask bit is set; 126 and 65536 switch to the 16-bit and 64-bit forms, and the return
        // value is the header length.
        std::size_t n = writeServerHeader(Opcode::Text, c.len, out);
        EXPECT_EQ(Bytes(out, out + n), c.expected) << c.len;
    }
    std::uint8_t out[kMaxServerHeader];
    ASSERT_EQ(writeServerHeader(Opcode::Close, 2, out), 2u);
    // FIN plus the close opcode 8 gives 0x88.
    EXPECT_EQ(out[0], 0x88);
}

TEST(WsFrame, CloseCodes) {
    for (std::uint16_t ok : {1000, 1001, 1003, 1007, 1011, 3000, 4999}) EXPECT_TRUE(validCloseCode(ok)) << ok;
    for (std::uint16_t bad : {0, 999, 1004, 1005, 1006, 1015, 2999, 5000}) EXPECT_FALSE(validCloseCode(bad)) << bad;
}

}  // namespace
}  // namespace orx::signaling::ws
