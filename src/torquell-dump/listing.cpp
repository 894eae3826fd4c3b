// The listing of a container: the text and JSON renderings of its header,
// blocks and problems, written through one buffer, and the walk that feeds
// them.
#include "listing.h"

#include "dump_status.h"
#include "io.h"
#include "json_text.h"
#include "progress.h"
#include "verify.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Problems wait here until the blocks are listed; past this many bytes they
// go to an unnamed temporary file, so that memory stays bounded.
constexpr size_t k_problems_in_memory = 1024 * 1024;
// The listing goes out in writes of about this many bytes, from its own
// buffer: standard output is unbuffered while it is written, as stdio would
// only copy each piece once more and split it in two writes.
constexpr size_t k_out_flush = 256 * 1024;
// Room kept for one block line or JSON record: with a devname of 32 bytes
// escaped at their widest, its 64 hexadecimal digits and every number at
// its widest, a JSON record is under 560 bytes.
constexpr size_t k_line_max = 1024;

// "00" to "99", so that decimal digits are written two at a time.
struct decimal_pairs {
    char digits[2 * 100];
};

constexpr decimal_pairs make_decimal_pairs()
{
    decimal_pairs t = {};
    for (int v = 0; v < 100; ++v) {
        t.digits[2 * v] = static_cast<char>('0' + v / 10);
        t.digits[2 * v + 1] = static_cast<char>('0' + v % 10);
    }
    return t;
}

constexpr decimal_pairs k_decimal_pairs = make_decimal_pairs();

// Writes v in decimal at q; returns the end. Two digits at a time from the
// last, their count first. Inlined: a line has four numbers.
[[gnu::always_inline]] inline char* put_u32(char* q, uint32_t w)
{
    const int len = w < 10           ? 1
                    : w < 100        ? 2
                    : w < 1000       ? 3
                    : w < 10000      ? 4
                    : w < 100000     ? 5
                    : w < 1000000    ? 6
                    : w < 10000000   ? 7
                    : w < 100000000  ? 8
                    : w < 1000000000 ? 9
                                     : 10;
    char* end = q + len;
    char* p = end;
    while (w >= 100) {
        p -= 2;
        memcpy(p, k_decimal_pairs.digits + 2 * (w % 100), 2);
        w /= 100;
    }
    if (w >= 10)
        memcpy(p - 2, k_decimal_pairs.digits + 2 * w, 2);
    else
        p[-1] = static_cast<char>('0' + w);
    return end;
}

// The same for any v: the numbers of a listing nearly always fit in 32 bits,
// where the digits come cheaper.
[[gnu::always_inline]] inline char* put_decimal(char* q, uint64_t v)
{
    if (v > UINT32_MAX)
        return std::to_chars(q, q + 24, v).ptr;
    return put_u32(q, static_cast<uint32_t>(v));
}

char* put_signed(char* q, int32_t v)
{
    if (v < 0) {
        *q++ = '-';
        return put_decimal(q, uint64_t{0} - static_cast<uint64_t>(static_cast<int64_t>(v)));
    }
    return put_decimal(q, static_cast<uint64_t>(v));
}

// Bytes shown as they are in a quoted text field; the others are escaped.
struct plain_bytes {
    bool plain[256];
};

constexpr plain_bytes make_plain_bytes()
{
    plain_bytes t = {};
    for (int c = 0x20; c < 0x7f; ++c)
        t.plain[c] = c != '"' && c != '\\';
    return t;
}

constexpr plain_bytes k_plain = make_plain_bytes();

// Writes n bytes as 2n hexadecimal digits at q; returns the end. The bytes
// are copied first, as stores through q could otherwise alias them.
template <size_t N>
char* put_hex_bytes(char* q, const uint8_t (&bytes)[N])
{
    uint8_t v[N];
    memcpy(v, bytes, N);
    for (size_t i = 0; i < N; ++i)
        memcpy(q + 2 * i, k_hex_pairs.digits + 2 * v[i], 2);
    return q + 2 * N;
}

// The listing, written through one buffer. It is not a std::string, so that
// a line is formatted straight into it without first being zero-filled.
struct listing {
    std::unique_ptr<char[]> out{new char[k_out_flush + k_line_max]};
    size_t used = 0;
    std::string scratch;  // a JSON devname, escaped
    std::string problems;
    std::string first_message;  // of the first problem, for standard error
    FILE* spill = nullptr;      // problems past k_problems_in_memory
    bool spill_failed = false;
    uint64_t blocks = 0, problem_count = 0;
    bool image_done = false;
    bool first_block = true, first_problem = true;
    int write_errno = 0;
    bool json = false;          // -j: one JSON object
    bool headers_only = false;  // -n: no digest checked
};

void write_out(listing* l, const char* p, size_t n)
{
    // A listing on the terminal shares it with the progress line.
    static const bool on_terminal = isatty(STDOUT_FILENO) == 1;
    if (on_terminal)
        progress_clear();
    if (n > 0 && fwrite(p, 1, n, stdout) != n && !l->write_errno)
        l->write_errno = errno ? errno : EIO;
}

void flush_out(listing* l)
{
    write_out(l, l->out.get(), l->used);
    l->used = 0;
}

void put(listing* l, const char* p, size_t n)
{
    if (n > k_out_flush + k_line_max - l->used)
        flush_out(l);
    if (n > k_out_flush) {
        write_out(l, p, n);
        return;
    }
    memcpy(l->out.get() + l->used, p, n);
    l->used += n;
}

void put(listing* l, const std::string& s)
{
    put(l, s.data(), s.size());
}

void put(listing* l, const char* text)
{
    put(l, text, strlen(text));
}

// Room for one line or record at the end of the buffer; it is then written
// at the pointer returned, and ended with end_line.
char* line_start(listing* l)
{
    if (k_out_flush + k_line_max - l->used < k_line_max)
        flush_out(l);
    return l->out.get() + l->used;
}

void end_line(listing* l, char* end)
{
    l->used = static_cast<size_t>(end - l->out.get());
    if (l->used >= k_out_flush)
        flush_out(l);
}

// Copies a constant text to q; returns the end.
template <size_t N>
char* put_text(char* q, const char (&text)[N])
{
    memcpy(q, text, N - 1);
    return q + N - 1;
}

char* put_text(char* q, const char* text)
{
    size_t n = strlen(text);
    memcpy(q, text, n);
    return q + n;
}

void put_u64(std::string* s, uint64_t v)
{
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    s->append(buf, r.ptr);
}

void put_hex32(std::string* s, uint32_t v)
{
    char buf[10] = {'0', 'x'};
    for (int i = 0; i < 8; ++i)
        buf[2 + i] = k_hex_digits[(v >> (28 - 4 * i)) & 0xf];
    s->append(buf, sizeof buf);
}

// The signature of an image header, up to its first NUL.
std::string image_signature(const image_header& ih)
{
    return std::string(reinterpret_cast<const char*>(ih.signature), field_text_len(ih.signature, k_signature_len));
}

const char* order_name(byte_order o)
{
    return o == order_little ? "little" : o == order_big ? "big" : "unknown";
}

const char* kind_name(problem_kind k)
{
    switch (k) {
    case problem_torn: return "torn";
    case problem_digest: return "digest";
    case problem_magic: return "magic";
    case problem_trailing: return "trailing";
    case problem_header: return "header";
    case problem_damage: return "damage";
    case problem_padding: return "padding";
    }
    return "header";
}

// The start of a JSON listing: the image header (nullptr when there is
// none), and the opening of the blocks.
std::string json_image(const image_header* ih)
{
    std::string s = "{\n  \"format\": 1,\n  \"signature\": ";
    if (ih)
        put_json_string(&s, image_signature(*ih));
    else
        s += "null";
    s += ",\n  \"signature_hex\": ";
    if (ih) {
        char hex[2 * k_signature_len];
        put_hex_bytes(hex, ih->signature);
        s += '"';
        s.append(hex, sizeof hex);
        s += '"';
    } else {
        s += "null";
    }
    s += ",\n  \"magic\": ";
    if (ih) {
        s += '"';
        put_hex32(&s, get_le32(ih->magic));
        s += '"';
    } else {
        s += "null";
    }
    s += ",\n  \"blocks\": [";
    return s;
}

// The start of a text listing: the image header, or nothing without one.
std::string text_image(const image_header* ih)
{
    std::string s;
    if (ih) {
        s = "signature: ";
        put_quoted(&s, image_signature(*ih));
        s += "\nmagic: ";
        put_hex32(&s, get_le32(ih->magic));
        s += '\n';
    }
    return s;
}

// The start of the listing: the image header, or what stands for it.
void list_image(listing* l, const image_header* ih)
{
    if (l->image_done)
        return;
    l->image_done = true;
    put(l, l->json ? json_image(ih) : text_image(ih));
}

// One block as a JSON record at q; returns the end.
char* json_block(listing* l, char* q, const block_info& b)
{
    q = l->first_block ? put_text(q, "\n    {\"index\": ") : put_text(q, ",\n    {\"index\": ");
    l->first_block = false;
    q = put_decimal(q, b.index);
    q = put_text(q, ", \"position\": ");
    q = put_decimal(q, b.position);
    q = put_text(q, ", \"size\": ");
    q = put_decimal(q, b.size);
    q = put_text(q, ", \"byte_order\": \"");
    q = put_text(q, order_name(b.order));
    q = put_text(q, "\", \"offset\": ");
    q = put_signed(q, b.offset);
    // The same word as an address: a base of 2 GiB and up reads as one.
    q = put_text(q, ", \"offset_unsigned\": ");
    q = put_decimal(q, static_cast<uint32_t>(b.offset));
    q = put_text(q, ", \"devname\": ");
    l->scratch.clear();
    put_json_string(&l->scratch, b.devname);
    memcpy(q, l->scratch.data(), l->scratch.size());
    q += l->scratch.size();
    q = put_text(q, ", \"devname_hex\": \"");
    q = put_hex_bytes(q, b.header.devname);
    q = put_text(q, "\", \"digest\": \"");
    q = put_hex_bytes(q, b.digest);
    q = put_text(q, "\", \"magic_ok\": ");
    q = put_text(q, b.magic_ok ? "true" : "false");
    q = put_text(q, ", \"digest_ok\": ");
    q = put_text(q, !b.digest_checked ? "null" : b.digest_ok ? "true" : "false");
    *q++ = '}';
    return q;
}

// One block as a line of text at q; returns the end.
char* text_block(char* q, const block_info& b)
{
    q = put_text(q, "block ");
    q = put_decimal(q, b.index);
    q = put_text(q, " at ");
    q = put_decimal(q, b.position);
    q = put_text(q, ": size ");
    q = put_decimal(q, b.size);
    // Whole constant texts, which copy without a length to count.
    if (b.order == order_little)
        q = put_text(q, ", little endian, offset ");
    else if (b.order == order_big)
        q = put_text(q, ", big endian, offset ");
    else
        q = put_text(q, ", unknown endian, offset ");
    q = put_decimal(q, static_cast<uint32_t>(b.offset));  // an address, as a DDR base or flash address reads
    // The offset field's bytes as they are in the file, first byte first.
    q = put_text(q, " (stored ");
    for (int i = 0; i < 4; ++i) {
        if (i)
            *q++ = ' ';
        memcpy(q, k_hex_pairs.digits + 2 * b.header.offset[i], 2);
        q += 2;
    }
    q = put_text(q, "), devname \"");
    for (unsigned char c : b.devname) {
        if (k_plain.plain[c]) {
            *q++ = static_cast<char>(c);
        } else {
            *q++ = '\\';
            *q++ = 'x';
            *q++ = k_hex_digits[c >> 4];
            *q++ = k_hex_digits[c & 0xf];
        }
    }
    q = put_text(q, "\", digest ");
    q = put_hex_bytes(q, b.digest);
    if (!b.magic_ok)
        q = put_text(q, ", BAD MAGIC");
    if (b.digest_checked && !b.digest_ok)
        q = put_text(q, ", BAD DIGEST");
    else if (!b.digest_checked)
        q = put_text(q, ", digest not checked");
    else if (b.magic_ok)
        q = put_text(q, ", ok");
    *q++ = '\n';
    return q;
}

// The hot path of a listing of many small blocks: each line is formatted
// straight into the output buffer.
void list_block(listing* l, const block_info& b)
{
    if (!l->image_done)
        list_image(l, nullptr);
    ++l->blocks;
    char* q = line_start(l);
    q = l->json ? json_block(l, q, b) : text_block(q, b);
    end_line(l, q);
}

// One problem as a JSON record; first tells whether it opens the list.
std::string json_problem(const walk_problem& p, bool first)
{
    std::string text = first ? "\n    {\"kind\": \"" : ",\n    {\"kind\": \"";
    text += kind_name(p.kind);
    text += "\", \"block\": ";
    if (p.block)
        put_u64(&text, p.block);
    else
        text += "null";
    text += ", \"position\": ";
    put_u64(&text, p.position);
    text += ", \"message\": ";
    put_json_string(&text, p.message);
    text += '}';
    return text;
}

// Keeps a problem until the blocks are listed, in memory or in the spill file.
void list_problem(listing* l, const walk_problem& p)
{
    // Padding is told, but the container is whole all the same.
    if (is_damage(p) && l->problem_count++ == 0)
        l->first_message = p.message;
    std::string text =
        l->json ? json_problem(p, l->first_problem) : (is_damage(p) ? "problem: " : "padding: ") + p.message + "\n";
    l->first_problem = false;
    if (l->spill) {
        if (fwrite(text.data(), 1, text.size(), l->spill) != text.size())
            l->spill_failed = true;
        return;
    }
    l->problems += text;
    if (l->problems.size() > k_problems_in_memory) {
        l->spill = tmpfile();
        if (l->spill) {
            if (fwrite(l->problems.data(), 1, l->problems.size(), l->spill) != l->problems.size())
                l->spill_failed = true;
            l->problems.clear();
            l->problems.shrink_to_fit();
        }
    }
}

// The end of the listing: the problems, or the summary. Returns 0, or -1
// with errno when the problems could not be kept or written.
int list_end(listing* l)
{
    list_image(l, nullptr);
    if (l->json)
        put(l, l->first_block ? "],\n  \"problems\": [" : "\n  ],\n  \"problems\": [");
    else if (l->problem_count == 0) {
        std::string count;
        put_u64(&count, l->blocks);
        put(l, count);
        put(l, l->blocks == 1 ? " block" : " blocks");
        put(l, l->headers_only ? ", digests not checked\n" : ", all digests match\n");
    }
    flush_out(l);
    if (l->spill) {
        if (l->spill_failed || fflush(l->spill) != 0 || fseek(l->spill, 0, SEEK_SET) != 0) {
            errno = errno ? errno : EIO;
            return -1;
        }
        char buf[k_chunk_size];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, l->spill)) > 0) {
            put(l, buf, n);
            flush_out(l);
        }
        fclose(l->spill);
        l->spill = nullptr;
    } else {
        put(l, l->problems);
        flush_out(l);
    }
    if (l->json) {
        put(l, l->first_problem ? "],\n  \"ok\": " : "\n  ],\n  \"ok\": ");
        put(l, l->problem_count ? "false\n}\n" : "true\n}\n");
        flush_out(l);
    }
    return 0;
}

}  // namespace

void put_quoted(std::string* s, const std::string& text)
{
    *s += '"';
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            *s += static_cast<char>(c);
        } else {
            char esc[4] = {'\\', 'x', k_hex_digits[c >> 4], k_hex_digits[c & 0xf]};
            s->append(esc, 4);
        }
    }
    *s += '"';
}

int list_container(const container& c, const std::string& name, bool json, bool headers_only)
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    listing l;
    l.json = json;
    l.headers_only = headers_only;
    walk_events out;
    out.on_image = [&l](const image_header& ih) {
        list_image(&l, &ih);
        return 0;
    };
    out.on_block = [&l](const block_info& b) {
        list_block(&l, b);
        progress_update(b.position + sizeof(block_header) + b.size);
        return l.write_errno ? 1 : 0;
    };
    out.on_problem = [&l](const walk_problem& p) {
        list_problem(&l, p);
        return 0;
    };
    walk_options opts;
    opts.verify = headers_only ? verify_none : verify_all;
    int r;
    const byte_source src = source_of(c);
    // From a file, small payloads are checked by the walk from its window;
    // the others on several threads.
    if (!c.stream && !headers_only)
        r = walk_verified(src, out);
    else
        r = run_walk(c, opts, out);
    progress_finish();
    if (r == walk_read_failed)
        return fail(name, errno);
    if (r == 0 && list_end(&l) != 0)
        return fail("standard output", errno);
    flush_out(&l);
    if (l.write_errno || fflush(stdout) != 0 || ferror(stdout))
        return fail("standard output", l.write_errno ? l.write_errno : errno ? errno : EIO);
    return l.problem_count == 0 ? k_exit_whole : say_damaged(name, l.first_message, l.problem_count);
}
