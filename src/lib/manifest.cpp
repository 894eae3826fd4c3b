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
// Arrays and objects open at once: a manifest needs 4 at most. The parser
// keeps a little memory for each.
constexpr int k_max_depth = 16;
// Bytes of one string or number as written: far more than a path, a field
// or a digest takes, and the parser gathers each whole before it is seen.
constexpr size_t k_max_token = 64 * 1024;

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

// The parser's own text, without its "[json.exception...] " prefix; it
// says where: "parse error at line 3, column 14: ...".
std::string parse_error_text(const json::exception& e)
{
    const std::string what = e.what();
    const size_t end = what.find("] ");
    return end == std::string::npos ? what : what.substr(end + 2);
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

bool read_order(const place& p, const json& obj, manifest_block* b)
{
    const auto order = obj.find("byte_order");
    if (order == obj.end())
        return true;
    const bool little = order->is_string() && order->get_ref<const std::string&>() == "little";
    b->big_endian = order->is_string() && order->get_ref<const std::string&>() == "big";
    if (!little && !b->big_endian)
        return fail(p, "byte_order",
                    "must be \"little\" or \"big\", not " + (order->is_string() ? order->dump() : kind_of(*order)));
    return true;
}

bool read_block(const place& p, const std::string& manifest_path, const json& obj, manifest_block* b)
{
    if (!obj.is_object())
        return fail(p, "", "must be an object, not " + kind_of(obj));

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
        !read_size(p, obj, b) || !read_order(p, obj, b))
        return false;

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

// The manifest's bytes: a file's, read in chunks as the parser takes them,
// or bytes in memory. Each chunk is handed to on_chunk once read. The
// reader also keeps the place of the last byte taken, for messages, and the
// length of the string or number it is in, to refuse one too long before
// the parser has gathered it.
struct byte_reader {
    int fd = -1;
    const manifest_chunk_fn* on_chunk = nullptr;
    std::vector<uint8_t> buf;
    const uint8_t* data = nullptr;
    size_t pos = 0, len = 0;
    uint64_t offset = 0;  // of data[0] in the manifest
    bool ended = false;
    int read_err = 0, chunk_err = 0;
    uint64_t line = 1, column = 0;
    bool in_string = false, escaped = false;
    size_t token = 0;
    bool too_long = false;
};

void hand_on(byte_reader* r)
{
    if (r->on_chunk && *r->on_chunk && r->chunk_err == 0 && r->len > 0 && (*r->on_chunk)(r->data, r->len) != 0)
        r->chunk_err = errno;
}

void start_reader(byte_reader* r, int fd, const uint8_t* data, size_t n, const manifest_chunk_fn* on_chunk)
{
    r->fd = fd;
    r->on_chunk = on_chunk;
    if (fd < 0) {
        r->data = data;
        r->len = n;
        r->ended = true;
        hand_on(r);
    } else {
        r->buf.resize(k_chunk_size);
        r->data = r->buf.data();
    }
}

// True while there is a byte at r->pos, reading the next chunk when needed;
// false at the end, and once a string or number is too long.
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
        r->offset += r->len;
        r->pos = 0;
        r->len = static_cast<size_t>(n);
        hand_on(r);
    }
    return r->pos < r->len && !r->too_long;
}

bool is_space(uint8_t c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Moves past the byte at r->pos, counting it.
void take_byte(byte_reader* r)
{
    const uint8_t c = r->data[r->pos++];
    if (c == '\n') {
        ++r->line;
        r->column = 0;
    } else {
        ++r->column;
    }
    if (r->in_string) {
        if (r->escaped) {
            r->escaped = false;
        } else if (c == '\\') {
            r->escaped = true;
        } else if (c == '"') {
            r->in_string = false;
            r->token = 0;
            return;
        }
    } else if (c == '"') {
        r->in_string = true;
        r->token = 0;
    } else if (is_space(c) || c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':') {
        r->token = 0;
        return;
    }
    if (++r->token > k_max_token)
        r->too_long = true;
}

// The parser's view of a reader: an input iterator over its bytes.
struct byte_iterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;
    byte_reader* r = nullptr;  // none: the end

    reference operator*() const { return reinterpret_cast<const char&>(r->data[r->pos]); }
    byte_iterator& operator++()
    {
        take_byte(r);
        return *this;
    }
    bool at_end() const { return !r || !has_byte(r); }
    bool operator==(const byte_iterator& o) const { return at_end() == o.at_end(); }
    bool operator!=(const byte_iterator& o) const { return !(*this == o); }
};

// "parse error at line L, column C: " and why, at the last byte taken.
bool fail_here(const place& p, const byte_reader& r, const std::string& why)
{
    return fail(p, "",
                "parse error at line " + std::to_string(r.line) + ", column " + std::to_string(r.column) + ": " + why);
}

// One reading, as the parser's events come: the top level is kept, its
// members' values but blocks' only as their kind when they are arrays or
// objects; each block is kept until it ends, checked, handed on, dropped.
// Whatever an array or object kept so holds is passed over, but for its
// depth. Every handler returns false to stop at the first problem, which
// *top.error then says (or on_block has said).
struct sax_reader {
    place top;
    byte_reader* bytes = nullptr;
    manifest_head* head = nullptr;
    const manifest_block_fn* on_block = nullptr;
    int depth = 0;        // arrays and objects open
    int passing_at = -1;  // the depth of the kept array or object passed over, or -1
    bool in_blocks = false;
    bool in_block = false;
    std::string member;  // whose value comes next, at the top level or in a block
    json doc = json::object();
    json block;
    bool by_callback = false;

    place in_block_place() const { return {top.path, head->blocks, top.error}; }

    // A value that starts here: a scalar, or an array or object (opens).
    bool value(json&& v, bool opens)
    {
        if (depth == 0) {
            if (!v.is_object())
                return fail(top, "", "must be a JSON object, not " + kind_of(v));
            return true;
        }
        if (depth == 2 && in_blocks) {
            ++head->blocks;
            if (!v.is_object())
                return fail(in_block_place(), "", "must be an object, not " + kind_of(v));
            block = json::object();
            in_block = true;
            return true;
        }
        if (depth == 1 && member == "blocks" && v.is_array()) {
            head->blocks_at = bytes->offset + bytes->pos;
            in_blocks = true;
            doc[member] = std::move(v);
            return true;
        }
        if (opens)
            passing_at = depth + 1;
        if (depth == 1) {
            // At once: a later format may well have other members.
            if (member == "format" && !check_format(top, v))
                return false;
            doc[member] = std::move(v);
        } else if (depth == 3 && in_block) {
            block[member] = std::move(v);
        }
        return true;
    }

    bool scalar(json&& v) { return passing_at >= 0 || value(std::move(v), false); }

    bool open(json&& v)
    {
        if (depth >= k_max_depth)
            return fail_here(top, *bytes, "nested deeper than " + std::to_string(k_max_depth) + " levels");
        const bool ok = passing_at >= 0 || value(std::move(v), true);
        ++depth;
        return ok;
    }

    bool close()
    {
        const int closing = depth--;
        if (passing_at >= 0) {
            if (closing == passing_at)
                passing_at = -1;
            return true;
        }
        if (closing == 2 && in_blocks) {
            in_blocks = false;
        } else if (closing == 3 && in_block) {
            in_block = false;
            manifest_block b;
            if (!read_block(in_block_place(), *top.path, block, &b))
                return false;
            block = json();
            if ((*on_block)(head->blocks, b) != 0) {
                by_callback = true;
                return false;
            }
        }
        return true;
    }

    bool take_key(const std::string& k)
    {
        if (passing_at >= 0)
            return true;
        if (depth == 1) {
            if (!is_one_of(k_top_members, k))
                return fail(top, k, "unknown member");
            if (doc.contains(k))
                return fail(top, k, "given twice");
        } else if (depth == 3 && in_block) {
            if (!is_one_of(k_block_members, k))
                return fail(in_block_place(), k, "unknown member");
            if (block.contains(k))
                return fail(in_block_place(), k, "given twice");
        }
        member = k;
        return true;
    }

    // The parser's handlers.
    bool null() { return scalar(json(nullptr)); }
    bool boolean(bool v) { return scalar(json(v)); }
    bool number_integer(int64_t v) { return scalar(json(v)); }
    bool number_unsigned(uint64_t v) { return scalar(json(v)); }
    bool number_float(double v, const std::string&) { return scalar(json(v)); }
    bool string(std::string& v) { return scalar(json(std::move(v))); }
    bool binary(json::binary_t&) { return scalar(json()); }
    bool start_object(size_t) { return open(json::object()); }
    bool start_array(size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& k) { return take_key(k); }
    bool parse_error(size_t, const std::string&, const json::exception& e)
    {
        return fail(top, "", parse_error_text(e));
    }
};

// "failed to read manifest file: PATH: WHY".
std::string unread(const std::string& path, const std::string& why)
{
    return "failed to read manifest file: " + path + ": " + why;
}

// Says why the parse stopped where the reader knows better than the parser:
// a string or number too long (a failed read is said by read_all).
void say_reader_failure(const byte_reader& r, const sax_reader& s)
{
    if (r.read_err == 0 && r.too_long)
        fail_here(s.top, r, "a string or number longer than " + std::to_string(k_max_token) + " bytes");
}

// Refuses any byte after the JSON value but white space, reading to the end.
bool only_space_after(byte_reader* r, const place& p)
{
    while (has_byte(r)) {
        const uint8_t c = r->data[r->pos];
        take_byte(r);
        if (!is_space(c))
            return fail_here(p, *r, "bytes after the JSON value");
    }
    return true;
}

// Reads the whole manifest from r.
int read_all(byte_reader* r, const std::string& path, manifest_head* head, const manifest_block_fn& on_block,
             std::string* error)
{
    *head = manifest_head();
    error->clear();
    sax_reader s;
    s.top = {&path, 0, error};
    s.bytes = r;
    s.head = head;
    s.on_block = &on_block;
    bool ok = false;
    try {
        byte_iterator begin, end;
        begin.r = r;
        ok = json::sax_parse(begin, end, &s, json::input_format_t::json, false, false);
        ok = ok && only_space_after(r, s.top) && read_top(s.top, s.doc, head);
    } catch (const std::bad_alloc&) {
        *error = unread(path, strerror(ENOMEM));
    }
    if (!ok && !s.by_callback)
        say_reader_failure(*r, s);
    if (r->read_err != 0) {
        *error = unread(path, strerror(r->read_err));
        ok = false;
    } else if (ok && r->chunk_err != 0) {
        *error = "failed to keep a copy of manifest file: " + path + ": " + strerror(r->chunk_err);
        ok = false;
    }
    return ok ? 0 : -1;
}

}  // namespace

int read_manifest_from(int fd, const std::string& path, const manifest_chunk_fn& on_chunk, manifest_head* head,
                       const manifest_block_fn& on_block, std::string* error)
{
    byte_reader r;
    start_reader(&r, fd, nullptr, 0, &on_chunk);
    return read_all(&r, path, head, on_block, error);
}

int read_manifest_bytes(const uint8_t* data, size_t n, const std::string& path, manifest_head* head,
                        const manifest_block_fn& on_block, std::string* error)
{
    byte_reader r;
    start_reader(&r, -1, data, n, nullptr);
    return read_all(&r, path, head, on_block, error);
}

// A second reading of a manifest's blocks, one at a time.
struct blocks_reader {
    std::string path;
    manifest_chunk_fn on_chunk;
    byte_reader bytes;
    manifest_head head;
    uint64_t blocks_at = 0;
    bool started = false, done = false;
    manifest_block got;
    bool have = false;
    manifest_block_fn keep;
};

void blocks_reader_deleter::operator()(blocks_reader* r) const
{
    delete r;
}

manifest_cursor open_manifest_blocks(int fd, const uint8_t* data, size_t n, const std::string& path,
                                     const manifest_head& head, const manifest_chunk_fn& on_chunk)
{
    manifest_cursor c(new blocks_reader);
    blocks_reader* r = c.get();
    r->path = path;
    r->on_chunk = on_chunk;
    r->blocks_at = head.blocks_at;
    r->keep = [r](uint64_t, const manifest_block& b) {
        r->got = b;
        r->have = true;
        return 0;
    };
    start_reader(&r->bytes, fd, data, n, &r->on_chunk);
    return c;
}

namespace {

// Moves past white space; false when no byte follows.
bool skip_space(byte_reader* r)
{
    while (has_byte(r) && is_space(r->data[r->pos]))
        take_byte(r);
    return has_byte(r);
}

// Moves to the first byte of the next block, or past the end of the
// blocks; false when the bytes are not a manifest's.
bool to_next_block(blocks_reader* r)
{
    byte_reader* b = &r->bytes;
    while (!r->started && b->offset + b->pos < r->blocks_at && has_byte(b))
        take_byte(b);
    if (!skip_space(b))
        return false;
    if (b->data[b->pos] == ']') {
        take_byte(b);
        r->done = true;
        return true;
    }
    if (r->started) {
        if (b->data[b->pos] != ',')
            return false;
        take_byte(b);
        if (!skip_space(b))
            return false;
    }
    r->started = true;
    return true;
}

}  // namespace

int next_manifest_block(blocks_reader* r, manifest_block* b, std::string* error)
{
    if (r->done)
        return 0;
    bool ok = to_next_block(r);
    if (ok && r->done)
        return 0;
    std::string why;
    sax_reader s;
    s.top = {&r->path, 0, &why};
    s.bytes = &r->bytes;
    s.head = &r->head;
    s.on_block = &r->keep;
    s.depth = 2;
    s.in_blocks = true;
    r->have = false;
    try {
        byte_iterator begin, end;
        begin.r = &r->bytes;
        ok = ok && json::sax_parse(begin, end, &s, json::input_format_t::json, false, false) && r->have;
    } catch (const std::bad_alloc&) {
        ok = false;
        r->bytes.read_err = ENOMEM;
    }
    if (!ok) {
        *error = unread(r->path, r->bytes.read_err ? strerror(r->bytes.read_err) : "changed while it was read");
        return -1;
    }
    *b = std::move(r->got);
    return 1;
}

int finish_manifest_blocks(blocks_reader* r, std::string* error)
{
    while (has_byte(&r->bytes))
        r->bytes.pos = r->bytes.len;
    if (r->bytes.read_err == 0)
        return 0;
    *error = unread(r->path, strerror(r->bytes.read_err));
    return -1;
}
