// The container's on-disk layout: constants, the two records and the helpers
// that store and load their fields in an explicit byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint32_t k_magic = 0x20040220;
// What a block header's magic holds while its block is being written: the
// slot is reserved with it ahead of the payload and overwritten by the real
// header last, so a block whose run died is known as unfinished.
constexpr uint32_t k_pending_magic = ~k_magic;
constexpr size_t k_signature_len = 32;
constexpr size_t k_devname_len = 32;
constexpr size_t k_digest_len = 16;
constexpr uint64_t k_max_payload = UINT32_MAX;  // a block's size is a 32-bit field

struct image_header {
    uint8_t signature[k_signature_len];  // zero-filled; no terminator when full
    uint8_t magic[4];                    // k_magic, always little-endian
};
static_assert(sizeof(image_header) == 36, "image header is 36 bytes on disk");

struct block_header {
    uint8_t magic[4];                // k_magic, always little-endian
    uint8_t size[4];                 // payload bytes, in the block's byte order
    uint8_t offset[4];               // the user's offset word, in the block's byte order
    uint8_t devname[k_devname_len];  // zero-filled; no terminator when full
    uint8_t digest[k_digest_len];    // MD5 of offset, devname and payload
};
static_assert(sizeof(block_header) == 60, "block header is 60 bytes on disk");

// The digest covers offset and devname as stored, then the payload: the
// header's bytes from offset on, k_covered_fields of them, taken in one piece.
constexpr size_t k_covered_fields = sizeof(block_header::offset) + sizeof(block_header::devname);
static_assert(offsetof(block_header, devname) == offsetof(block_header, offset) + sizeof(block_header::offset),
              "devname follows offset");

inline void put_le32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint32_t get_le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

inline void put_le64(uint8_t* p, uint64_t v)
{
    put_le32(p, static_cast<uint32_t>(v));
    put_le32(p + 4, static_cast<uint32_t>(v >> 32));
}

inline uint64_t get_le64(const uint8_t* p)
{
    return static_cast<uint64_t>(get_le32(p)) | static_cast<uint64_t>(get_le32(p + 4)) << 32;
}

inline uint32_t reverse32(uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
}

// Length of a fixed text field up to its first zero byte, never past the field.
size_t field_text_len(const uint8_t* field, size_t cap);

// Copies text into a fixed field, truncating at the field's size; the field
// must already be zero-filled.
void put_field_text(uint8_t* field, size_t cap, const std::string& text);

enum header_verdict {
    header_short,            // fewer than 36 bytes
    header_other_signature,  // signature field does not hold this text as stored
    header_other_magic,      // signature matches, magic does not
    header_ok,
};

// Judges the first bytes of a file as the image header of a container made
// with this signature; the tests run in the order of the enumeration.
header_verdict check_image_header(const uint8_t* bytes, size_t len, const std::string& signature);

inline constexpr char k_hex_digits[] = "0123456789abcdef";

// The two hexadecimal digits of every byte value, so that bytes are written
// a byte, not a nibble, at a time.
struct hex_pairs {
    char digits[2 * 256];
};

constexpr hex_pairs make_hex_pairs()
{
    hex_pairs t = {};
    for (int v = 0; v < 256; ++v) {
        t.digits[2 * v] = k_hex_digits[v >> 4];
        t.digits[2 * v + 1] = k_hex_digits[v & 0xf];
    }
    return t;
}

inline constexpr hex_pairs k_hex_pairs = make_hex_pairs();

// Writes 2 * n lowercase hexadecimal digits for n bytes into out, and a
// terminating zero.
void bytes_hex(const uint8_t* bytes, size_t n, char* out);

// Writes 32 lowercase hexadecimal digits for a digest into out (33 bytes).
void digest_hex(const uint8_t* digest, char* out);
