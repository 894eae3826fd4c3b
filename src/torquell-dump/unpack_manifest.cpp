// Writing -u's manifest.json; see unpack_manifest.h.
#include "unpack_manifest.h"

#include "json_text.h"

namespace {

// "name": "text", or "name_hex": "64 digits" when the text form of the
// field cannot carry it: bytes after its first zero, or bytes that are not
// UTF-8.
std::string field_member(const char* name, const uint8_t* field, size_t cap)
{
    const size_t n = field_text_len(field, cap);
    const std::string text(reinterpret_cast<const char*>(field), n);
    bool zeros_after = true;
    for (size_t i = n; i < cap; ++i)
        zeros_after = zeros_after && field[i] == 0;
    std::string m = "\"";
    m += name;
    if (zeros_after && is_utf8(text)) {
        m += "\": ";
        put_json_string(&m, text);
        return m;
    }
    char hex[2 * 32 + 1];
    bytes_hex(field, cap, hex);
    return m + "_hex\": \"" + hex + "\"";
}

void put(FILE* f, const std::string& text)
{
    fwrite(text.data(), 1, text.size(), f);
}

}  // namespace

void manifest_start(FILE* f, const image_header& ih)
{
    static_assert(k_signature_len <= 32 && k_devname_len <= 32, "fields fit field_member's digits");
    put(f, "{\n  \"format\": 1,\n  " + field_member("signature", ih.signature, k_signature_len) + ",\n  \"blocks\": [");
}

void manifest_add(FILE* f, const manifest_entry& e, bool first)
{
    std::string line = first ? "\n    {\"file\": " : ",\n    {\"file\": ";
    put_json_string(&line, e.file);
    line += ", " + field_member("devname", e.devname, k_devname_len);
    line += ", \"offset\": " + std::to_string(e.offset);
    line += e.big_endian ? ", \"byte_order\": \"big\"" : ", \"byte_order\": \"little\"";
    line += ", \"size\": " + std::to_string(e.size);
    char sha[2 * k_sha256_len + 1];
    bytes_hex(e.sha256, k_sha256_len, sha);
    line += ", \"sha256\": \"";
    line += sha;
    line += "\"}";
    put(f, line);
}

void manifest_end(FILE* f, bool any_block)
{
    put(f, any_block ? "\n  ]\n}\n" : "]\n}\n");
}
