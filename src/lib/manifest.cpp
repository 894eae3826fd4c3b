// Reading a manifest: JSON in, the container's fields out, every member
// checked, so that nothing is cut or guessed.
#include "manifest.h"

#include "io.h"
#include "offset_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>

using json = nlohmann::json;

namespace {

constexpr int64_t k_format = 1;

const std::string k_top_members[] = {"format", "signature", "signature_hex", "blocks"};
const std::string k_block_members[] = {"file", "devname", "devname_hex", "offset", "byte_order", "size", "sha256"};

// Where a problem lies: the manifest, a block (from 1; 0 for the top
// level), and the failure's text once there is one.
struct place {
    const std::string* path;
    uint64_t block = 0;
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

template <size_t N>
bool is_one_of(const std::string (&known)[N], const std::string& key)
{
    return std::find(std::begin(known), std::end(known), key) != std::end(known);
}

// Refuses members that are not in known.
template <size_t N>
bool only_known_members(const place& p, const json& obj, const std::string (&known)[N])
{
    for (const auto& item : obj.items())
        if (!is_one_of(known, item.key()))
            return fail(p, item.key(), "unknown member");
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

bool read_size(const place& p, const json& obj, manifest_block* b)
{
    const auto v = obj.find("size");
    if (v == obj.end())
        return true;
    if (!v->is_number_integer())
        return fail(p, "size", "must be an integer, not " + kind_of(*v));
    if (v->is_number_unsigned() ? v->get<uint64_t>() > k_max_payload : v->get<int64_t>() < 0)
        return fail(p, "size", v->dump() + " is out of range (0 to " + std::to_string(k_max_payload) + ")");
    b->size = static_cast<uint32_t>(v->get<uint64_t>());
    b->has_size = true;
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

    if (!read_field(p, obj, "devname", b->devname, k_devname_len) || !read_offset(p, obj, &b->offset) ||
        !read_size(p, obj, b))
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

bool check_format(const place& p, const json& v)
{
    if (!v.is_number_integer())
        return fail(p, "format", "must be the integer 1, not " + kind_of(v));
    if (v.get<int64_t>() != k_format)
        return fail(p, "format", v.dump() + " is not supported (only 1)");
    return true;
}

// The top level once it is read whole (its blocks went as they came).
bool read_top(const place& p, const json& doc, manifest_head* head)
{
    const auto format = doc.find("format");
    if (format == doc.end())
        return fail(p, "format", "missing");
    if (!check_format(p, *format) || !read_field(p, doc, "signature", head->signature, k_signature_len))
        return false;
    const auto blocks = doc.find("blocks");
    if (blocks == doc.end())
        return fail(p, "blocks", "missing");
    if (!blocks->is_array())
        return fail(p, "blocks", "must be an array, not " + kind_of(*blocks));
    return true;
}

// The manifest's bytes, read in chunks as the parser takes them, and copied
// on when asked.
struct byte_reader {
    int fd = -1;
    int copy_to = -1;
    std::vector<uint8_t> buf;
    size_t pos = 0, len = 0;
    bool ended = false;
    int read_err = 0, copy_err = 0;
};

// True while there is a byte at r->pos, reading the next chunk when needed.
bool has_byte(byte_reader* r)
{
    while (r->pos == r->len && !r->ended) {
        ssize_t n = read(r->fd, r->buf.data(), r->buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            r->read_err = n < 0 ? errno : 0;
            r->ended = true;
            break;
        }
        if (r->copy_to >= 0 && r->copy_err == 0 && write_all_fd(r->copy_to, r->buf.data(), static_cast<size_t>(n)) != 0)
            r->copy_err = errno;
        r->pos = 0;
        r->len = static_cast<size_t>(n);
    }
    return r->pos < r->len;
}

// The parser's view of a reader: an input iterator over its bytes.
struct byte_iterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;
    byte_reader* r = nullptr;  // none: the end

    reference operator*() const { return reinterpret_cast<const char&>(r->buf[r->pos]); }
    byte_iterator& operator++()
    {
        ++r->pos;
        return *this;
    }
    bool at_end() const { return !r || !has_byte(r); }
    bool operator==(const byte_iterator& o) const { return at_end() == o.at_end(); }
    bool operator!=(const byte_iterator& o) const { return !(*this == o); }
};

// Thrown from the parser's callback to end the reading at the first problem.
struct stop_reading {};

// One reading: where it is, and what it has seen.
struct reading {
    place top;
    manifest_head* head;
    const manifest_block_fn* on_block;
    std::string member;                   // the top-level member being read
    bool in_blocks = false;
    std::vector<std::string> top_seen;    // the top level's members so far
    std::vector<std::string> block_seen;  // the current block's members so far
};

bool seen_before(std::vector<std::string>* seen, const std::string& key)
{
    if (std::find(seen->begin(), seen->end(), key) != seen->end())
        return true;
    seen->push_back(key);
    return false;
}

// The parser's callback: checks the top level as it goes, and hands each
// block on once it is read, then drops it. Throws stop_reading at the first
// problem, which *r->top.error then says (or on_block has said).
bool on_event(reading* r, int depth, json::parse_event_t event, json& parsed)
{
    using ev = json::parse_event_t;
    const auto stop = [](bool ok) {
        if (!ok)
            throw stop_reading();
    };
    const auto not_array = [&]() { return event == ev::array_start ? std::string("an array") : kind_of(parsed); };
    if (depth == 0 && event != ev::object_start && event != ev::object_end)
        stop(fail(r->top, "", "must be a JSON object, not " + not_array()));
    if (depth == 1) {
        if (event == ev::key) {
            r->member = parsed.get<std::string>();
            stop(is_one_of(k_top_members, r->member) || fail(r->top, r->member, "unknown member"));
            stop(!seen_before(&r->top_seen, r->member) || fail(r->top, r->member, "given twice"));
        } else if (event == ev::value && r->member == "format") {
            // At once: a later format may well have other members.
            stop(check_format(r->top, parsed));
        }
        if (event == ev::array_start && r->member == "blocks")
            r->in_blocks = true;
        else if (event == ev::array_end)
            r->in_blocks = false;
        return true;
    }
    if (!r->in_blocks)
        return true;
    // Depth 2 is a block, or what stands in its place; depth 3 its members.
    if (depth == 2 && event != ev::object_end)
        ++r->head->blocks;
    place in_block = r->top;
    in_block.block = r->head->blocks;
    if (depth == 2 && event == ev::object_start) {
        r->block_seen.clear();
    } else if (depth == 2 && event == ev::object_end) {
        manifest_block b;
        stop(read_block(in_block, *r->top.path, parsed, &b));
        stop((*r->on_block)(r->head->blocks, b) == 0);
        return false;  // done with: memory does not grow with the blocks
    } else if (depth == 2) {
        stop(fail(in_block, "", "must be an object, not " + not_array()));
    } else if (depth == 3 && event == ev::key) {
        const std::string key = parsed.get<std::string>();
        stop(!seen_before(&r->block_seen, key) || fail(in_block, key, "given twice"));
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

int read_manifest_from(int fd, const std::string& path, int copy_to, manifest_head* head,
                       const manifest_block_fn& on_block, std::string* error)
{
    *head = manifest_head();
    error->clear();
    byte_reader bytes;
    bytes.fd = fd;
    bytes.copy_to = copy_to;
    reading r;
    r.top = {&path, 0, error};
    r.head = head;
    r.on_block = &on_block;
    bool ok = false;
    try {
        bytes.buf.resize(k_chunk_size);
        byte_iterator begin, end;
        begin.r = &bytes;
        json doc = json::parse(begin, end, [&r](int depth, json::parse_event_t event, json& parsed) {
            return on_event(&r, depth, event, parsed);
        }, true, false);
        ok = read_top(r.top, doc, head);
    } catch (const stop_reading&) {
    } catch (const json::exception& e) {
        if (bytes.read_err == 0)
            fail(r.top, "", parse_error_text(e));
    } catch (const std::bad_alloc&) {
        *error = "failed to read manifest file: " + path + ": " + strerror(ENOMEM);
    }
    if (bytes.read_err != 0) {
        *error = "failed to read manifest file: " + path + ": " + strerror(bytes.read_err);
        ok = false;
    } else if (ok && bytes.copy_err != 0) {
        *error = "failed to keep a copy of manifest file: " + path + ": " + strerror(bytes.copy_err);
        ok = false;
    }
    return ok ? 0 : -1;
}

int read_manifest(const std::string& path, manifest* m, std::string* error)
{
    *m = manifest();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "failed to read manifest file: " + path + ": " + strerror(errno);
        return -1;
    }
    manifest_head head;
    int r = -1;
    try {
        r = read_manifest_from(fd, path, -1, &head, [m](uint64_t, const manifest_block& b) {
            m->blocks.push_back(b);
            return 0;
        }, error);
    } catch (const std::bad_alloc&) {
        *error = "failed to read manifest file: " + path + ": " + strerror(ENOMEM);
    }
    close(fd);
    if (r == 0)
        memcpy(m->signature, head.signature, k_signature_len);
    else
        *m = manifest();
    return r;
}
