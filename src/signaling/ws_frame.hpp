// WebSocket framing for the hub's connections once the handshake is done:
// reading the frames a client sends (always masked) and writing the frames
// the server sends (never masked, always final). No extension is ever
// negotiated, so the reserved bits must be clear.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace orx::signaling::ws {

enum class Opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

inline bool isControl(Opcode op) { return static_cast<std::uint8_t>(op) >= 8; }

struct FrameHeader {
    bool fin = false;
    Opcode opcode = Opcode::Continuation;
    std::size_t headerSize = 0;      // bytes before the payload
    std::uint64_t payloadSize = 0;
    std::uint8_t mask[4] = {};
};

enum class HeaderStatus { Complete, NeedMore, ProtocolError };

// Reads the frame header at the start of `data`. ProtocolError for a frame
// no client may send: unmasked, reserved bits or opcodes, a control frame
// that is fragmented or longer than 125 bytes, a 64-bit length with the top
// bit set, or a length not written in its shortest form.
HeaderStatus parseClientHeader(std::span<const std::uint8_t> data, FrameHeader& out);

// XORs `n` payload bytes with the mask; `offset` is the position of
// data[0] within the frame's payload.
void applyMask(std::uint8_t* data, std::size_t n, const std::uint8_t mask[4], std::size_t offset = 0);

inline constexpr std::size_t kMaxServerHeader = 10;
inline constexpr std::size_t kMaxClientHeader = 14;  // with the mask

// Writes the header of a final, unmasked server frame and returns its size
// (2, 4 or 10 bytes).
std::size_t writeServerHeader(Opcode op, std::uint64_t payloadSize, std::uint8_t* out);

// True for the status codes a peer may put in a close frame.
bool validCloseCode(std::uint16_t code);

}  // namespace orx::signaling::ws
