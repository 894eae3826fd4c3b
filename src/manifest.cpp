// Reading a manifest: JSON in, the container's fields out, every member
// checked, so that nothing is cut or guessed.
#include "manifest.h"

#include "settings.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

using json = nlohmann::json;

namespace {

constexpr int64_t k_format = 1;

const char* const k_top_members[] = {"format", "signature", "signature_hex", "blocks"};
const char* const k_block_members[] = {"file", "devname", "devname_hex", "offset", "byte_order", "sha256"};

// Where a problem lies: the manifest, a block (from 1; 0 for the top
// level), and the failure's text once there is one.
struct place {
    const std::string* path;
    size_t block = 0;
    std::string* error;
};

// Says what is wrong with member (none: with the whole) and returns false.
bool fail(const place& p, const std::string& member, const std::string& why)
{
    *p.error = "invalid manifest file: " + *p.path + ": ";
    if (p.block > 0)
        *p.error += "block " + std::to_string(p.block) + ": ";
    if (!member.empty())
        *p.error += "\"" + member + "\": ";
    *p.error += why;
    return false;
}

// What a value is, for a message about a wrong type.
std::string kind_of(const json& v)
{
    if (v.is_number_float())
        return "a number that is not an integer";
    if (v.is_number())
        return "an integer";
    if (v.is_object() || v.is_array())
        return std::string("an ") + v.type_name();
    return std::string("a ") + v.type_name();
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads exactly 2 * len hexadecimal digits into len bytes.
bool parse_hex(const std::string& text, uint8_t* out, size_t len)
{
    if (text.size() != 2 * len)
        return false;
    for (size_t i = 0; i < len; ++i) {
        int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

// Refuses members that are not in known.
template <size_t N>
bool only_known_members(const place& p, const json& obj, const char* const (&known)[N])
{
    for (const auto& item : obj.items()) {
        bool found = false;
        for (const char* k : known)
            found = found || item.key() == k;
        if (!found)
            return fail(p, item.key(), "unknown member");
    }
    return true;
}

// Fills a fixed field of cap bytes from the member name, a text of at most
// cap bytes, or from name_hex, the whole field as hexadecimal digits: exactly
// one of the two.
bool read_field(const place& p, const json& obj, const std::string& name, uint8_t* field, size_t cap)
{
    const std::string hex_name = name + "_hex";
    const auto text = obj.find(name), hex = obj.find(hex_name);
    if (text != obj.end() && hex != obj.end())
        return fail(p, name, "given twice, also as \"" + hex_name + "\"; give one of them");
    if (text == obj.end() && hex == obj.end())
        return fail(p, name, "missing (give \"" + name + "\" or \"" + hex_name + "\")");
    if (hex != obj.end()) {
        if (!hex->is_string())
            return fail(p, hex_name, "must be a string, not " + kind_of(*hex));
        if (!parse_hex(hex->get_ref<const std::string&>(), field, cap))
            return fail(p, hex_name, "must be " + std::to_string(2 * cap) + " hexadecimal digits");
        return true;
    }
    if (!text->is_string())
        return fail(p, name, "must be a string, not " + kind_of(*text));
    const std::string& s = text->get_ref<const std::string&>();
    if (s.size() > cap)
        return fail(p, name, "longer than " + std::to_string(cap) + " bytes (" + std::to_string(s.size()) + ")");
    if (s.find('\0') != std::string::npos)
        return fail(p, name, "holds a zero byte; give the whole field as \"" + hex_name + "\"");
    put_field_text(field, cap, s);
    return true;
}

// A relative input is found from the manifest's folder, not the current one.
std::string input_path(const std::string& manifest_path, const std::string& file)
{
    const size_t slash = manifest_path.rfind('/');
    if (file[0] == '/' || slash == std::string::npos)
        return file;
    return manifest_path.substr(0, slash + 1) + file;
}

bool read_offset(const place& p, const json& obj, int32_t* offset)
{
    const auto v = obj.find("offset");
    if (v == obj.end())
        return true;
    if (v->is_number_integer()) {  // unsigned ones too
        const bool fits = v->is_number_unsigned() ? v->get<uint64_t>() <= UINT32_MAX : v->get<int64_t>() >= INT32_MIN;
        if (!fits)
            return fail(p, "offset", v->dump() + " is out of range (-2147483648 to 4294967295)");
        *offset = static_cast<int32_t>(static_cast<uint32_t>(v->get<int64_t>()));
        return true;
    }
    if (!v->is_string())
        return fail(p, "offset", "must be an integer or a string, not " + kind_of(*v));
    const std::string& s = v->get_ref<const std::string&>();
    std::optional<int32_t> parsed;
    if (s.find('\0') == std::string::npos)
        parsed = parse_location(s.c_str());
    if (!parsed)
        return fail(p, "offset", "invalid offset " + v->dump());
    *offset = *parsed;
    return true;
}

bool read_block(const place& p, const std::string& manifest_path, const json& obj, manifest_block* b)
{
    if (!obj.is_object())
        return fail(p, "", "must be an object, not " + kind_of(obj));
    if (!only_known_members(p, obj, k_block_members))
        return false;

    const auto file = obj.find("file");
    if (file == obj.end())
        return fail(p, "file", "missing");
    if (!file->is_string())
        return fail(p, "file", "must be a string, not " + kind_of(*file));
    const std::string& name = file->get_ref<const std::string&>();
    if (name.empty())
        return fail(p, "file", "empty");
    if (name.find('\0') != std::string::npos)
        return fail(p, "file", "holds a zero byte");
    b->file = input_path(manifest_path, name);

    if (!read_field(p, obj, "devname", b->devname, k_devname_len) || !read_offset(p, obj, &b->offset))
        return false;

    const auto order = obj.find("byte_order");
    if (order != obj.end()) {
        const bool little = order->is_string() && order->get_ref<const std::string&>() == "little";
        b->big_endian = order->is_string() && order->get_ref<const std::string&>() == "big";
        if (!little && !b->big_endian)
            return fail(p, "byte_order", "must be \"little\" or \"big\", not " +
                                             (order->is_string() ? order->dump() : kind_of(*order)));
    }

    const auto sha = obj.find("sha256");
    if (sha != obj.end()) {
        if (!sha->is_string())
            return fail(p, "sha256", "must be a string, not " + kind_of(*sha));
        if (!parse_hex(sha->get_ref<const std::string&>(), b->sha256, k_sha256_len))
            return fail(p, "sha256", "must be " + std::to_string(2 * k_sha256_len) + " hexadecimal digits");
        b->has_sha256 = true;
    }
    return true;
}

bool read_top(const place& p, const json& doc, manifest* m)
{
    if (!doc.is_object())
        return fail(p, "", "must be a JSON object, not " + kind_of(doc));
    // The format first: a later format may well have other members.
    const auto format = doc.find("format");
    if (format == doc.end())
        return fail(p, "format", "missing");
    if (!format->is_number_integer())
        return fail(p, "format", "must be the integer 1, not " + kind_of(*format));
    if (format->get<int64_t>() != k_format)
        return fail(p, "format", format->dump() + " is not supported (only 1)");
    if (!only_known_members(p, doc, k_top_members) ||
        !read_field(p, doc, "signature", m->signature, k_signature_len))
        return false;

    const auto blocks = doc.find("blocks");
    if (blocks == doc.end())
        return fail(p, "blocks", "missing");
    if (!blocks->is_array())
        return fail(p, "blocks", "must be an array, not " + kind_of(*blocks));
    m->blocks.resize(blocks->size());
    for (size_t i = 0; i < blocks->size(); ++i) {
        place in_block = p;
        in_block.block = i + 1;
        if (!read_block(in_block, *p.path, (*blocks)[i], &m->blocks[i]))
            return false;
    }
    return true;
}

// The parser's own text, without its "[json.exception...] " prefix; it
// says where: "parse error at line 3, column 14: ...".
std::string parse_error_text(const json::exception& e)
{
    const std::string what = e.what();
    const size_t end = what.find("] ");
    return end == std::string::npos ? what : what.substr(end + 2);
}

}  // namespace

int read_manifest(const std::string& path, manifest* m, std::string* error)
{
    *m = manifest();
    FILE* f = fopen(path.c_str(), "rbe");
    if (!f) {
        *error = "failed to read manifest file: " + path + ": " + strerror(errno);
        return -1;
    }
    const place top = {&path, 0, error};
    bool ok = false;
    try {
        // Read as it is parsed: the first byte that cannot be JSON ends it.
        json doc = json::parse(f, nullptr, true, false);
        ok = read_top(top, doc, m);
    } catch (const json::parse_error& e) {
        if (ferror(f))
            *error = "failed to read manifest file: " + path + ": " + strerror(errno ? errno : EIO);
        else
            fail(top, "", parse_error_text(e));
    } catch (const json::exception& e) {
        fail(top, "", parse_error_text(e));
    } catch (const std::bad_alloc&) {
        *error = "failed to read manifest file: " + path + ": " + strerror(ENOMEM);
    }
    fclose(f);
    if (!ok)
        *m = manifest();
    return ok ? 0 : -1;
}
