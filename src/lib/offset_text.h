// An offset as the user writes it, on the command line or in a manifest.
#pragma once

#include <cstdint>
#include <optional>

// Reads an offset as strtol reads a number in base 0 (leading blanks, a sign,
// the 0x and 0 prefixes), optionally followed by one last letter k, m or g (or
// K, M, G) that multiplies it by 1024, 1024^2 or 1024^3. The whole text must
// be that, and its value lie from -2147483648 to 4294967295; values above
// INT32_MAX give their 32-bit pattern. Returns nothing for any other text.
std::optional<int32_t> parse_location(const char* text);
