/*
 * Decodes the headers of the masked frames clients send, unmasks their payloads, and writes the
 * headers of the server's unmasked final frames. A reader calls parseClientHeader on buffered
 * bytes until it returns Complete, then hands the payload and the header's mask to applyMask, in
 * one piece or in several with a running offset.
 */
#include "signaling/ws_frame.hpp"

#include <cstring>

namespace orx::signaling::ws {

HeaderStatus parseClientHeader(std::span<const std::uint8_t> data, FrameHeader& out) {
    if (data.size() < 2) return HeaderStatus::NeedMore;
    const std::uint8_t b0 = data[0], b1 = data[1];
    const std::uint8_t op = b0 & 0x0F;
    if (b0 & 0x70) return HeaderStatus::ProtocolError;  // reserved bits
    if (!(b1 & 0x80)) return HeaderStatus::ProtocolError;  // clients always mask
    if ((op >= 3 && op <= 7) || op >= 11) return HeaderStatus::ProtocolError;
    out.fin = (b0 & 0x80) != 0;
    out.opcode = static_cast<Opcode>(op);
    const std::uint8_t len7 = b1 & 0x7F;
    if (isControl(out.opcode) && (!out.fin || len7 > 125)) return HeaderStatus::ProtocolError;

    std::size_t pos = 2;
    if (len7 == 126) {
        if (data.size() < 4) return HeaderStatus::NeedMore;
        out.payloadSize = (std::uint64_t{data[2]} << 8) | data[3];
        // A 16-bit length below 126 would fit in seven bits, so it is not the shortest form. For
        // example, 200 arrives as 126, 0x00, 0xC8, and with the mask the header is 8 bytes.
        if (out.payloadSize < 126) return HeaderStatus::ProtocolError;
        pos = 4;
    } else if (len7 == 127) {
        if (data.size() < 10) return HeaderStatus::NeedMore;
        std::uint64_t n = 0;
        for (int i = 2; i < 10; ++i) n = (n << 8) | data[i];
        if ((n >> 63) || n < 65536) return HeaderStatus::ProtocolError;
        out.payloadSize = n;
        pos = 10;
    } else {
        out.payloadSize = len7;
    }
    if (data.size() < pos + 4) return HeaderStatus::NeedMore;
    std::memcpy(out.mask, data.data() + pos, 4);
    out.headerSize = pos + 4;
    return HeaderStatus::Complete;
}

void applyMask(std::uint8_t* data, std::size_t n, const std::uint8_t mask[4], std::size_t offset) {
    std::uint8_t m[8];
    // Eight mask bytes, rotated by offset, let whole 64-bit words be XORed; with offset 2 the
    // pattern starts mask[2], mask[3], mask[0]. memcpy avoids unaligned access, and the tail can
    // reuse m because (offset + (i & 7)) & 3 equals (offset + i) & 3.
    for (int i = 0; i < 8; ++i) m[i] = mask[(offset + i) & 3];
    std::size_t i = 0;
    std::uint64_t wide;
    std::memcpy(&wide, m, 8);
    for (; i + 8 <= n; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, data + i, 8);
        v ^= wide;
        std::memcpy(data + i, &v, 8);
    }
    for (; i < n; ++i) data[i] ^= m[i & 7];
}

std::size_t writeServerHeader(Opcode op, std::uint64_t payloadSize, std::uint8_t* out) {
    out[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(op));
    if (payloadSize < 126) {
        out[1] = static_cast<std::uint8_t>(payloadSize);
        return 2;
    }
    // A payload of 300 bytes gives 126, then 0x01 0x2C, four header bytes in all.
    if (payloadSize <= 0xFFFF) {
        out[1] = 126;
        out[2] = static_cast<std::uint8_t>(payloadSize >> 8);
        out[3] = static_cast<std::uint8_t>(payloadSize);
        return 4;
    }
    out[1] = 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(payloadSize >> (8 * (7 - i)));
    return 10;
}

bool validCloseCode(std::uint16_t code) {
    // 1004 to 1006, 1015 and 1016 to 2999 are refused.
    if (code >= 1000 && code <= 1003) return true;
    if (code >= 1007 && code <= 1014) return true;
    return code >= 3000 && code <= 4999;
}

}  // namespace orx::signaling::ws
