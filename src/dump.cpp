// torquell-dump: lists and verifies what a container holds, writes one
// block's payload back out, or unpacks them all.
#include "lock.h"
#include "partial.h"
#include "progress.h"
#include "unpack.h"
#include "verify.h"
#include "io.h"
#include "walk.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace {

constexpr int k_exit_whole = 0;    // whole, every digest matches
constexpr int k_exit_damaged = 1;  // damaged in some way, or a digest mismatch
constexpr int k_exit_trouble = 2;  // usage error, or a file that cannot be read or written

// Problems wait here until the blocks are listed; past this many bytes they
// go to an unnamed temporary file, so that memory stays bounded.
constexpr size_t k_problems_in_memory = 1024 * 1024;
// The listing goes out in writes of about this many bytes, from its own
// buffer: standard output is unbuffered while it is written, as stdio would
// only copy each piece once more and split it in two writes.
constexpr size_t k_out_flush = 256 * 1024;

bool g_json = false;
bool g_headers_only = false;
std::optional<std::string> g_extract;  // block number, as given
std::optional<std::string> g_dest;     // where the payload goes
std::optional<std::string> g_unpack;   // folder for -u
std::optional<std::string> g_container;

constexpr char k_hex[] = "0123456789abcdef";

// The two hexadecimal digits of every byte value, so that a digest is
// written a byte, not a nibble, at a time.
struct hex_pairs {
    char digits[2 * 256];
};

constexpr hex_pairs make_hex_pairs()
{
    hex_pairs t = {};
    for (int v = 0; v < 256; ++v) {
        t.digits[2 * v] = k_hex[v >> 4];
        t.digits[2 * v + 1] = k_hex[v & 0xf];
    }
    return t;
}

constexpr hex_pairs k_hex_pairs = make_hex_pairs();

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

// Writes v in decimal at q; returns the end. The numbers of a listing
// nearly always fit in 32 bits, where the digits come cheaper: their count
// first, then two at a time from the last.
char* put_decimal(char* q, uint64_t v)
{
    if (v > UINT32_MAX)
        return std::to_chars(q, q + 24, v).ptr;
    uint32_t w = static_cast<uint32_t>(v);
    const int len = w < 10 ? 1 : w < 100 ? 2 : w < 1000 ? 3 : w < 10000 ? 4 : w < 100000 ? 5
                  : w < 1000000 ? 6 : w < 10000000 ? 7 : w < 100000000 ? 8 : w < 1000000000 ? 9 : 10;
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

void show_usage(FILE* to)
{
    fputs("Usage: torquell-dump [-j] [-n] CONTAINER\n"
          "       torquell-dump -x N -o FILE CONTAINER\n"
          "       torquell-dump -u DIR CONTAINER\n"
          "       torquell-dump -h | --help | --version\n"
          "Lists and verifies the blocks of an image container, writes one payload out,\n"
          "or unpacks them all. CONTAINER \"-\" is standard input; pipes are read in one pass.\n"
          "   -j       : list as one JSON object.\n"
          "   -n       : list the block headers only, without checking digests.\n"
          "   -x N     : write the payload of block N (counting from 1).\n"
          "   -o FILE  : where -x writes; \"-\" is standard output (not a terminal).\n"
          "   -u DIR   : unpack every block into DIR, with a script DIR/repack that rebuilds\n"
          "              the container; DIR is created, or must be empty.\n"
          "   -h       : show this message (also --help); --version shows the version.\n"
          "Exit status: 0 whole and every digest matches, 1 damaged, 2 usage or file error.\n",
          to);
}

// Room kept for one block line or JSON record: with a devname of 32 bytes
// escaped at their widest and every number at its widest, a JSON record is
// under 480 bytes.
constexpr size_t k_line_max = 1024;

// The listing, written through one buffer. It is not a std::string, so that
// a line is formatted straight into it without first being zero-filled.
struct listing {
    std::unique_ptr<char[]> out{new char[k_out_flush + k_line_max]};
    size_t used = 0;
    std::string scratch;  // a JSON devname, escaped
    std::string problems;
    FILE* spill = nullptr;  // problems past k_problems_in_memory
    bool spill_failed = false;
    uint64_t blocks = 0, problem_count = 0;
    bool image_done = false;
    bool first_block = true, first_problem = true;
    int write_errno = 0;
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
        buf[2 + i] = k_hex[(v >> (28 - 4 * i)) & 0xf];
    s->append(buf, sizeof buf);
}

// Text fields may hold any bytes; show them so that a terminal cannot be fooled.
void put_quoted(std::string* s, const std::string& text)
{
    *s += '"';
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            *s += static_cast<char>(c);
        } else {
            char esc[4] = {'\\', 'x', k_hex[c >> 4], k_hex[c & 0xf]};
            s->append(esc, 4);
        }
    }
    *s += '"';
}

// Length of the well-formed UTF-8 sequence at p (n bytes left), or 0.
size_t utf8_len(const unsigned char* p, size_t n)
{
    const unsigned char c = p[0];
    size_t len;
    unsigned char lo = 0x80, hi = 0xbf;  // range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        if (c == 0xe0)
            lo = 0xa0;  // no overlong forms
        if (c == 0xed)
            hi = 0x9f;  // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        if (c == 0xf0)
            lo = 0x90;
        if (c == 0xf4)
            hi = 0x8f;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (n < len || p[1] < lo || p[1] > hi)
        return 0;
    for (size_t i = 2; i < len; ++i)
        if ((p[i] & 0xc0) != 0x80)
            return 0;
    return len;
}

// A JSON string; a byte that does not start well-formed UTF-8 becomes U+FFFD.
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
            char esc[6] = {'\\', 'u', '0', '0', k_hex[c >> 4], k_hex[c & 0xf]};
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
    }
    return "header";
}

// The start of the listing: the image header, or what stands for it.
void list_image(listing* l, const image_header* ih)
{
    if (l->image_done)
        return;
    l->image_done = true;
    std::string signature;
    if (ih)
        signature.assign(reinterpret_cast<const char*>(ih->signature), field_text_len(ih->signature, k_signature_len));
    std::string s;
    if (g_json) {
        s = "{\n  \"format\": 1,\n  \"signature\": ";
        if (ih)
            put_json_string(&s, signature);
        else
            s += "null";
        s += ",\n  \"magic\": ";
        if (ih) {
            s += '"';
            put_hex32(&s, get_le32(ih->magic));
            s += '"';
        } else {
            s += "null";
        }
        s += ",\n  \"blocks\": [";
    } else if (ih) {
        s = "signature: ";
        put_quoted(&s, signature);
        s += "\nmagic: ";
        put_hex32(&s, get_le32(ih->magic));
        s += '\n';
    }
    put(l, s);
}

// The hot path of a listing of many small blocks: each line is formatted
// straight into the output buffer.
void list_block(listing* l, const block_info& b)
{
    if (!l->image_done)
        list_image(l, nullptr);
    ++l->blocks;
    char* q = line_start(l);
    if (g_json) {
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
        q = put_text(q, ", \"devname\": ");
        l->scratch.clear();
        put_json_string(&l->scratch, b.devname);
        memcpy(q, l->scratch.data(), l->scratch.size());
        q += l->scratch.size();
        q = put_text(q, ", \"digest\": \"");
        q = put_hex_bytes(q, b.digest);
        q = put_text(q, "\", \"magic_ok\": ");
        q = put_text(q, b.magic_ok ? "true" : "false");
        q = put_text(q, ", \"digest_ok\": ");
        q = put_text(q, !b.digest_checked ? "null" : b.digest_ok ? "true" : "false");
        *q++ = '}';
    } else {
        q = put_text(q, "block ");
        q = put_decimal(q, b.index);
        q = put_text(q, " at ");
        q = put_decimal(q, b.position);
        q = put_text(q, ": size ");
        q = put_decimal(q, b.size);
        q = put_text(q, ", ");
        q = put_text(q, order_name(b.order));
        q = put_text(q, " endian, offset ");
        q = put_signed(q, b.offset);
        q = put_text(q, " (stored 0x");
        const uint8_t word[4] = {static_cast<uint8_t>(b.offset_word >> 24), static_cast<uint8_t>(b.offset_word >> 16),
                                 static_cast<uint8_t>(b.offset_word >> 8), static_cast<uint8_t>(b.offset_word)};
        q = put_hex_bytes(q, word);
        q = put_text(q, "), devname \"");
        for (unsigned char c : b.devname) {
            if (k_plain.plain[c]) {
                *q++ = static_cast<char>(c);
            } else {
                *q++ = '\\';
                *q++ = 'x';
                *q++ = k_hex[c >> 4];
                *q++ = k_hex[c & 0xf];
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
    }
    end_line(l, q);
}

void list_problem(listing* l, const walk_problem& p)
{
    ++l->problem_count;
    std::string text;
    if (g_json) {
        text = l->first_problem ? "\n    {\"kind\": \"" : ",\n    {\"kind\": \"";
        l->first_problem = false;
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
    } else {
        text = "problem: " + p.message + "\n";
    }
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
    if (g_json)
        put(l, l->first_block ? "],\n  \"problems\": [" : "\n  ],\n  \"problems\": [");
    else if (l->problem_count == 0) {
        std::string count;
        put_u64(&count, l->blocks);
        put(l, count);
        put(l, l->blocks == 1 ? " block" : " blocks");
        put(l, g_headers_only ? ", digests not checked\n" : ", all digests match\n");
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
    if (g_json) {
        put(l, l->problem_count ? "\n  ],\n  \"ok\": " : "],\n  \"ok\": ");
        put(l, l->problem_count ? "false\n}\n" : "true\n}\n");
        flush_out(l);
    }
    return 0;
}

int fail(const std::string& what, int err)
{
    progress_finish();
    fprintf(stderr, "torquell-dump: %s: %s\n", what.c_str(), strerror(err));
    return k_exit_trouble;
}

// Parses a block number: decimal digits only, at least 1.
bool parse_index(const std::string& text, uint64_t* index)
{
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *index = strtoull(text.c_str(), nullptr, 10);
    return *index >= 1;
}

// The container, open: a regular file read with random access under the
// shared lock, or a stream read once.
struct container {
    int fd = -1;
    bool stream = false;
    uint64_t size = 0;
    container_lock lock;
};

int open_container(const std::string& name, container* c)
{
    struct stat st;
    if (name == "-") {
        c->fd = 0;
        if (fstat(0, &st) != 0)
            return fail(name, errno);
        if (!S_ISREG(st.st_mode)) {
            c->stream = true;
            return 0;
        }
        // A file given on standard input is read as a named one: under the
        // shared lock, so that an append in progress is not taken for a torn
        // tail, and from its first byte, whatever the descriptor's offset.
        bool locked = false;
        if (lock_open_file(0, LOCK_SH, &locked) != 0 || fstat(0, &st) != 0)
            return fail(name, errno);
        c->size = static_cast<uint64_t>(st.st_size);
        posix_fadvise(c->fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        return 0;
    }
    if (stat(name.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
        // A FIFO is opened waiting for its writer, as a reader expects.
        c->fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (c->fd < 0)
            return fail(name, errno);
        c->stream = true;
        return 0;
    }
    // The packer holds this lock exclusively while it adds a block, so what
    // is read here is the container before or after an append, never during.
    if (lock_container(name, O_RDONLY, LOCK_SH, false, &c->lock) != 0)
        return fail(name, errno);
    c->fd = c->lock.fd;
    if (fstat(c->fd, &st) != 0)
        return fail(name, errno);
    if (S_ISDIR(st.st_mode))
        return fail(name, EISDIR);
    if (!S_ISREG(st.st_mode)) {
        int flags = fcntl(c->fd, F_GETFL);
        if (flags < 0 || fcntl(c->fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
            return fail(name, errno);
        c->stream = true;
        return 0;
    }
    c->size = static_cast<uint64_t>(st.st_size);
    posix_fadvise(c->fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return 0;
}

int run_walk(const container& c, const walk_options& opts, const walk_events& ev)
{
    byte_source src;
    src.fd = c.fd;
    src.size = c.size;
    return c.stream ? walk_stream(c.fd, opts, ev) : walk_container(src, opts, ev);
}

int list(const container& c)
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    listing l;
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
    opts.verify = g_headers_only ? verify_none : verify_all;
    int r;
    byte_source src;
    src.fd = c.fd;
    src.size = c.size;
    if (!c.stream && !g_headers_only) {
        // Small payloads are checked by the walk from its window; the others
        // on several threads.
        verify_pipe pipe;
        verify_start(&pipe, src, out);
        walk_events feed = verify_feed(&pipe);
        feed.on_image = out.on_image;
        opts.verify = verify_small;
        r = walk_container(src, opts, feed);
        if (r == walk_stopped && pipe.read_errno) {
            errno = pipe.read_errno;
            r = walk_read_failed;
        }
        if (r == 0)
            r = verify_finish(&pipe);
    } else {
        r = run_walk(c, opts, out);
    }
    progress_finish();
    if (r == walk_read_failed)
        return fail(*g_container, errno);
    if (r == 0 && list_end(&l) != 0)
        return fail("standard output", errno);
    flush_out(&l);
    if (l.write_errno || fflush(stdout) != 0 || ferror(stdout))
        return fail("standard output", l.write_errno ? l.write_errno : errno ? errno : EIO);
    return l.problem_count == 0 ? k_exit_whole : k_exit_damaged;
}

// Where -x writes: a temporary file beside the destination, renamed over it
// once the whole payload is there, so that a failure leaves no partial file.
struct extraction {
    int fd = -1;
    std::string temp;
    std::string target;  // the file renamed over: the destination, or what its symlink names
    bool to_stdout = false;
    bool direct = false;  // a device or FIFO: written into, never replaced
    bool terminal = false;  // the device is a terminal, refused as -o - is
    bool done = false;
    int err = 0;
    std::string err_file;
    block_info block;
};

void drop_temp(extraction* x)
{
    if (x->fd >= 0 && !x->to_stdout)
        close(x->fd);
    x->fd = -1;
    hold_signals();
    if (!x->temp.empty())
        unlink(x->temp.c_str());
    x->temp.clear();
    guard_partial_file(nullptr);
    release_signals();
}

int extract(const container& c, uint64_t index)
{
    extraction x;
    x.to_stdout = *g_dest == "-";
    if (x.to_stdout && isatty(1)) {
        fprintf(stderr, "torquell-dump: standard output is a terminal; give -o FILE\n");
        return k_exit_trouble;
    }
    // However the container was named ("-" or a path) and wherever the
    // payload goes (a path, or standard output opened on a file), it must
    // never go into the container: the rename would replace it, a write to
    // standard output would overwrite it. Devices that hold no data, such as
    // /dev/null on both sides, are not at risk.
    struct stat cs, ds;
    if (fstat(c.fd, &cs) != 0)
        return fail(*g_container, errno);
    const bool holds_data = S_ISREG(cs.st_mode) || S_ISBLK(cs.st_mode);
    if (holds_data && (x.to_stdout ? fstat(1, &ds) : stat(g_dest->c_str(), &ds)) == 0 && ds.st_dev == cs.st_dev &&
        ds.st_ino == cs.st_ino) {
        fprintf(stderr, "torquell-dump: %s: is the container itself\n",
                x.to_stdout ? "standard output" : g_dest->c_str());
        return k_exit_trouble;
    }
    // A device or a FIFO is written into as it is: renaming a file over it
    // would replace the node, and nothing would reach the device. A symlink
    // stays, and the file it names is replaced.
    x.target = *g_dest;
    struct stat ts, ls;
    if (!x.to_stdout && stat(g_dest->c_str(), &ts) == 0) {
        if (S_ISDIR(ts.st_mode))
            return fail(*g_dest, EISDIR);
        x.direct = !S_ISREG(ts.st_mode);
        if (!x.direct && lstat(g_dest->c_str(), &ls) == 0 && S_ISLNK(ls.st_mode)) {
            std::unique_ptr<char, decltype(&free)> real(realpath(g_dest->c_str(), nullptr), &free);
            if (!real)
                return fail(*g_dest, errno);
            x.target = real.get();
        }
    }
    walk_events ev;
    ev.on_payload_start = [&x, &c](const block_info&) {
        // The block is whole, and an append or a cut of a torn tail only
        // touches bytes after the last whole block (a replacement builds a
        // new file): its bytes can no longer change, so the lock is let go.
        // A payload piped into an append to this same container then flows
        // instead of waiting for that append, which waits for the lock.
        if (!c.stream)
            flock(c.fd, LOCK_UN);
        if (x.to_stdout) {
            x.fd = 1;
            return 0;
        }
        if (x.direct) {
            x.fd = open(g_dest->c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
            x.err = x.fd < 0 ? errno : 0;
            x.terminal = x.fd >= 0 && isatty(x.fd);
            if (x.terminal) {
                close(x.fd);
                x.fd = -1;
                return 1;
            }
            if (x.err) {
                x.err_file = *g_dest;
                return 1;
            }
            return 0;
        }
        std::string tmpl = folder_of(x.target) + "/.torquell-dump-XXXXXX";
        hold_signals();  // a signal removes the file from the moment it exists
        x.fd = mkostemp(tmpl.data(), O_CLOEXEC);
        int err = errno;
        if (x.fd >= 0)
            guard_partial_file(tmpl.c_str());
        release_signals();
        if (x.fd < 0) {
            x.err = err;
            x.err_file = *g_dest;
            return 1;
        }
        x.temp = tmpl;
        // A file replaced keeps its mode and owners, as one written over
        // with ">" would; a new one gets what the umask leaves.
        struct stat old;
        if (stat(x.target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
            keep_access(x.fd, old);
        } else {
            mode_t mask = umask(0);
            umask(mask);
            fchmod(x.fd, 0666 & ~mask);
        }
        return 0;
    };
    ev.on_payload = [&x](const uint8_t* p, size_t n) {
        if (write_all_fd(x.fd, p, n) == 0)
            return 0;
        x.err = errno;
        x.err_file = x.to_stdout ? "standard output" : *g_dest;
        return 1;
    };
    ev.on_dropped = [&x](const block_info&) {
        drop_temp(&x);
        return 0;
    };
    // The whole blocks before it are counted, for the message when there is
    // no block index: the walk then has gone through all of them.
    uint64_t whole = 0;
    ev.on_block = [&x, &whole, index](const block_info& b) {
        ++whole;
        if (b.index == index) {
            x.block = b;
            x.done = true;
        }
        return 0;
    };
    ev.on_problem = [](const walk_problem&) { return 0; };
    walk_options opts;
    opts.verify = verify_none;
    opts.payloads_of = index;
    opts.stop_after = index;
    int r = run_walk(c, opts, ev);
    int err = errno;
    progress_finish();
    if (r == walk_read_failed) {
        drop_temp(&x);
        return fail(*g_container, err);
    }
    if (x.terminal) {
        fprintf(stderr, "torquell-dump: %s: is a terminal; nothing written\n", g_dest->c_str());
        return k_exit_trouble;
    }
    if (x.err) {
        drop_temp(&x);
        return fail(x.err_file, x.err);
    }
    if (!x.done) {
        drop_temp(&x);
        fprintf(stderr, "torquell-dump: %s: no whole block %llu", g_container->c_str(),
                static_cast<unsigned long long>(index));
        if (c.stream)
            fprintf(stderr, "\n");
        else
            fprintf(stderr, " (it holds %llu)\n", static_cast<unsigned long long>(whole));
        return k_exit_trouble;
    }
    if (x.direct) {
        int fd = x.fd;
        x.fd = -1;
        if (close(fd) != 0)
            return fail(*g_dest, errno);
    } else if (!x.to_stdout) {
        if (fsync(x.fd) != 0 && errno != EINVAL && errno != EROFS) {
            err = errno;
            drop_temp(&x);
            return fail(*g_dest, err);
        }
        int fd = x.fd;
        x.fd = -1;
        hold_signals();
        if (close(fd) != 0 || rename(x.temp.c_str(), x.target.c_str()) != 0) {
            err = errno;
            drop_temp(&x);
            release_signals();
            return fail(*g_dest, err);
        }
        x.temp.clear();
        drop_partial(true);  // the payload is in place: a signal no longer ends the run
        release_signals();
    }
    const block_info& b = x.block;
    if (!b.magic_ok || !b.digest_ok) {
        std::string why = !b.magic_ok ? "bad magic " + hex32(get_le32(b.header.magic)) : "";
        if (!b.digest_ok)
            why += why.empty() ? "digest does not match" : ", and its digest does not match";
        fprintf(stderr, "torquell-dump: block %llu: %s; payload written anyway\n",
                static_cast<unsigned long long>(b.index), why.c_str());
        return k_exit_damaged;
    }
    return k_exit_whole;
}

// The status after --help or --version: whether the answer reached its reader.
int answered()
{
    if (fflush(stdout) != 0 || ferror(stdout))
        return fail("standard output", errno ? errno : EIO);
    return k_exit_whole;
}

int usage_error(const char* message)
{
    if (message)
        fprintf(stderr, "torquell-dump: %s\n", message);
    show_usage(stderr);
    return k_exit_trouble;
}

}  // namespace

int main(int argc, char** argv)
{
    reserve_standard_fds();
    static const struct option long_options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "hjnx:o:u:", long_options, nullptr)) > 0) {
        switch (c) {
        case 'h':
            show_usage(stdout);
            return answered();
        case 'V':
            printf("torquell-dump %s\n", TORQUELL_VERSION);
            return answered();
        case 'j': g_json = true; break;
        case 'n': g_headers_only = true; break;
        case 'x': g_extract = optarg; break;
        case 'o': g_dest = optarg; break;
        case 'u': g_unpack = optarg; break;
        default: return usage_error(nullptr);
        }
    }
    if (optind + 1 != argc)
        return usage_error(optind == argc ? "no container given" : "one container at a time");
    g_container = argv[optind];
    uint64_t index = 0;
    if (g_extract && !parse_index(*g_extract, &index))
        return usage_error("-x takes a block number from 1");
    if (g_extract.has_value() != g_dest.has_value())
        return usage_error("-x and -o go together");
    if (g_extract && (g_json || g_headers_only))
        return usage_error("-j and -n list; they do not go with -x");
    if (g_unpack && (g_extract || g_json || g_headers_only))
        return usage_error("-u goes with no other option");
    if (g_unpack && g_unpack->empty())
        return usage_error("-u takes a folder");

    // What -x and -u write is removed when a signal ends the run, and the
    // progress line erased; listings, and -o -, leave nothing else behind.
    install_partial_handlers();
    container ct;
    int status = open_container(*g_container, &ct);
    if (status != 0)
        return status;
    // A listing that checks no digest is quick: it draws no progress.
    if (!g_headers_only)
        progress_start(ct.stream ? 0 : ct.size);
    if (g_unpack) {
        switch (unpack_container(*g_container, ct.fd, ct.stream, ct.size, *g_unpack)) {
        case unpack_rebuildable: return k_exit_whole;
        case unpack_not_rebuildable: return k_exit_damaged;
        case unpack_refused:
        case unpack_failed: return k_exit_trouble;
        }
    }
    if (g_extract)
        return extract(ct, index);
    return list(ct);
}
