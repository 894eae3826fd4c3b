// Well-formed UTF-8 and JSON strings; see json_text.h.
#include "json_text.h"

#include "format.h"

namespace {

// The length of a sequence that starts with c, and the range of its second
// byte; 0 when c starts none.
size_t utf8_lead(unsigned char c, unsigned char* lo, unsigned char* hi)
{
    *lo = 0x80;
    *hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf)
        return 2;
    if (c >= 0xe0 && c <= 0xef) {
        if (c == 0xe0)
            *lo = 0xa0;  // no overlong forms
        if (c == 0xed)
            *hi = 0x9f;  // no surrogates
        return 3;
    }
    if (c >= 0xf0 && c <= 0xf4) {
        if (c == 0xf0)
            *lo = 0x90;
        if (c == 0xf4)
            *hi = 0x8f;  // nothing past U+10FFFF
        return 4;
    }
    return 0;
}

}  // namespace

size_t utf8_len(const unsigned char* p, size_t n)
{
    unsigned char lo, hi;  // range of the second byte
    const size_t len = utf8_lead(p[0], &lo, &hi);
    if (len == 0 || n < len || p[1] < lo || p[1] > hi)
        return 0;
    for (size_t i = 2; i < len; ++i)
        if ((p[i] & 0xc0) != 0x80)
            return 0;
    return len;
}

bool is_utf8(const std::string& text)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0, len; i < text.size(); i += len) {
        len = p[i] < 0x80 ? 1 : utf8_len(p + i, text.size() - i);
        if (len == 0)
            return false;
    }
    return true;
}

void put_json_string(std::string* s, const std::string& text)
{
    *s += '"';
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c == '"' || c == '\\') {
            *s += '\\';
            *s += static_cast<char>(c);
            ++i;
        } else if (c < 0x20) {
            char esc[6] = {'\\', 'u', '0', '0', k_hex_digits[c >> 4], k_hex_digits[c & 0xf]};
            s->append(esc, 6);
            ++i;
        } else if (c < 0x80) {
            *s += static_cast<char>(c);
            ++i;
        } else if (size_t len = utf8_len(p + i, n - i)) {
            s->append(text, i, len);
            i += len;
        } else {
            *s += "\xef\xbf\xbd";
            ++i;
        }
    }
    *s += '"';
}
