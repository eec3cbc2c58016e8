// Small text helpers shared by the account and relay credential rules.
#pragma once
#include <string>
#include <string_view>

namespace orx::text {

// Trims Unicode white space (the ASCII spaces, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) from both ends.
std::string_view trimSpace(std::string_view s);

// Lower-case hexadecimal form of bytes.
std::string hexLower(std::string_view bytes);

// Decodes hexadecimal (either letter case); nullopt-like empty result with ok=false on error.
bool hexDecode(std::string_view hex, std::string& out);

}  // namespace orx::text
