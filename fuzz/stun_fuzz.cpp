// libFuzzer entry for the STUN / ChannelData codec. Every input goes through
// each parser; what they accept is checked to stay inside the input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "relay/stun_message.hpp"

using namespace orx::relay;

namespace {

// Aborting rather than returning makes libFuzzer record the input as a crash, so every broken
// check below leaves a reproducer.
void require(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    (void)looksLikeStun(bytes);
    const std::size_t frame = frameLength(bytes);
    // Whatever length the bytes claim, the reported frame may not exceed the header plus 0x10000
    // bytes.
    require(frame <= kHeaderSize + 0x10000);

    if (auto m = parseStun(bytes)) {
        require(m->raw.data() == bytes.data() && m->raw.size() == bytes.size());
        // Attributes must follow the header in order without overlap, each value right after its
        // 4-byte header; e.g. an 8-byte value at offset 20 ends at 32, where the next may start.
        std::size_t lastEnd = kHeaderSize;
        for (const auto& a : m->attributes) {
            require(a.offset >= lastEnd);
            require(a.offset + 4 + a.value.size() <= size);
            require(a.value.data() == bytes.data() + a.offset + 4);
            lastEnd = a.offset + 4 + a.value.size();
            (void)decodeXorAddress(a.value, m->transactionId);
            if (auto e = decodeErrorCode(a.value)) require(e->code >= 300 && e->code < 700);
        }
        (void)checkIntegrity(*m, "fuzz-key");
        (void)m->find(attr::Fingerprint);
    }

    for (bool stream : {false, true}) {
        if (auto d = parseChannelData(bytes, stream)) {
            require(d->channel >= 0x4000 && d->channel <= 0x7FFF);
            require(d->data.data() == bytes.data() + 4);
            // The payload may leave at most three trailing bytes, e.g. size 11 with 5 payload
            // bytes leaves 2.
            require(4 + d->data.size() <= size && size - 4 - d->data.size() <= 3);
            if (stream) require(frame == size);
        }
    }
    return 0;
}
