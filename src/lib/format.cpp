// The container's fixed-size text fields, the check of an image header
// against a signature, and a digest's text.
#include "format.h"

#include <cstring>

size_t field_text_len(const uint8_t* field, size_t cap)
{
    const void* zero = memchr(field, 0, cap);
    return zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - field) : cap;
}

void put_field_text(uint8_t* field, size_t cap, const std::string& text)
{
    memcpy(field, text.data(), text.size() < cap ? text.size() : cap);
}

header_verdict check_image_header(const uint8_t* bytes, size_t len, const std::string& signature)
{
    if (len < sizeof(image_header))
        return header_short;
    image_header h;
    memcpy(&h, bytes, sizeof h);
    // A signature that fills the field was stored as its first 32 bytes, with
    // no terminator; a shorter one is followed by a zero.
    if (signature.size() >= k_signature_len) {
        if (memcmp(h.signature, signature.data(), k_signature_len) != 0)
            return header_other_signature;
    } else if (memcmp(h.signature, signature.data(), signature.size()) != 0 || h.signature[signature.size()] != 0) {
        return header_other_signature;
    }
    if (get_le32(h.magic) != k_magic)
        return header_other_magic;
    return header_ok;
}

void bytes_hex(const uint8_t* bytes, size_t n, char* out)
{
    for (size_t i = 0; i < n; ++i)
        memcpy(out + 2 * i, k_hex_pairs.digits + 2 * bytes[i], 2);
    out[2 * n] = '\0';
}

void digest_hex(const uint8_t* digest, char* out)
{
    bytes_hex(digest, k_digest_len, out);
}
