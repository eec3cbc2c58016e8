/*
 * Trims Unicode white space from UTF-8 text and converts bytes to and from lowercase hex.
 * trimSpace decodes code points from each end and strips those in the white space set. Malformed
 * bytes count as one-byte characters that are not space, so trimming stops at them.
 */
#include "util/text.hpp"

#include <cstdint>

namespace orx::text {
namespace {

bool isSpace(char32_t c) {
    switch (c) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Decodes the code point starting at s[i]; len gets its byte length (1 for
// invalid bytes, which are never white space).
char32_t decodeAt(std::string_view s, size_t i, size_t& len) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    len = 1;
    if (c < 0x80) return c;
    // The lead byte gives the number of continuation bytes. A stray continuation byte (0x80 to
    // 0xBF), or a sequence cut off by the end of s, yields U+FFFD with len 1.
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
    if (extra < 0 || i + static_cast<size_t>(extra) >= s.size())
        return 0xFFFD;
    // The lead byte keeps only its low bits. For E2 80 A8 this gives 0x02, then 0x80, then (0x80
    // << 6) | 0x28 = 0x2028.
    char32_t cp = c & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
        unsigned char d = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
        if ((d & 0xC0) != 0x80) return 0xFFFD;
        cp = (cp << 6) | (d & 0x3F);
    }
    len = static_cast<size_t>(extra) + 1;
    return cp;
}

// Start of the code point that ends at s[end-1].
size_t lastStart(std::string_view s, size_t end) {
    size_t i = end - 1;
    int steps = 0;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && steps < 3) {
        --i;
        ++steps;
    }
    return i;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
    size_t b = 0;
    while (b < s.size()) {
        size_t len;
        if (!isSpace(decodeAt(s, b, len))) break;
        b += len;
    }
    size_t e = s.size();
    while (e > b) {
        size_t start = lastStart(s, e);
        // This keeps the backward scan from reaching bytes that were already trimmed from the
        // front.
        if (start < b) start = e - 1;
        size_t len;
        char32_t cp = decodeAt(s, start, len);
        // If the decode does not end exactly at e, then e-1 is a stray continuation byte and not
        // the end of a character, so trimming stops.
        if (start + len != e || !isSpace(cp)) break;
        e = start;
    }
    return s.substr(b, e - b);
}

std::string hexLower(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool hexDecode(std::string_view hex, std::string& out) {
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // Odd length or any non-hex digit fails, and out may then hold the bytes decoded so far.
    if (hex.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = val(hex[i]), lo = val(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>((hi << 4) | lo);
    }
    return true;
}

}  // namespace orx::text
