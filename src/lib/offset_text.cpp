// An offset as the user writes it: strtol's base 0 with a k, m or g unit.
#include "offset_text.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

std::optional<int32_t> parse_location(const char* text)
{
    // strtoll, not strtol: the accepted range needs more than 32 bits on any
    // host, and anything beyond long long is reported through ERANGE.
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, 0);
    if (end == text || errno == ERANGE || v < INT32_MIN || v > UINT32_MAX)
        return std::nullopt;
    long long unit = 1;
    switch (*end) {
    case '\0': break;
    case 'k':
    case 'K': unit = 1LL << 10; break;
    case 'm':
    case 'M': unit = 1LL << 20; break;
    case 'g':
    case 'G': unit = 1LL << 30; break;
    default: return std::nullopt;
    }
    if (unit != 1 && end[1] != '\0')
        return std::nullopt;
    v *= unit;  // within 2^62: v was checked against the range first
    if (v < INT32_MIN || v > UINT32_MAX)
        return std::nullopt;
    return static_cast<int32_t>(static_cast<uint32_t>(v));
}
