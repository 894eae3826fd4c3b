// The random-access walk over a container, and what it reads with: a window
// over the bytes, the judgement of one block's fit, the digest checks.
#include "walk.h"

#include "progress.h"
#include "tiny_batch.h"
#include "walk_window.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace {

// Headers are read a window at a time, so that a container of many small
// blocks costs one read per window, not several per block. A quarter of a
// MiB still makes the reads few, stays in a core's cache while the walk goes
// through it, and costs a quarter of the page faults of a whole MiB when
// the walk starts (about half a millisecond on a small container).
constexpr size_t k_window_size = 256 * 1024;

// Points at n bytes at pos (n at most k_window_size, pos + n within the
// source), reading a new window when they are not in the current one.
// Returns nullptr with errno when the read fails.
const uint8_t* peek(window* w, uint64_t pos, size_t n)
{
    if (w->src->fd < 0)
        return w->src->data + pos;
    if (pos >= w->start && pos + n <= w->start + w->len)
        return w->buf.data() + (pos - w->start);
    const uint64_t left = w->src->size - pos;
    const size_t want = left < k_window_size ? static_cast<size_t>(left) : k_window_size;
    if (read_at(*w->src, pos, w->buf.data(), want) != 0)
        return nullptr;
    w->start = pos;
    w->len = want;
    return w->buf.data();
}

// True when a block header, finished or not, starts at pos. A position far
// from the window is read on its own rather than moving the window there.
// A failed read sets *failed and returns false.
bool header_at(window* w, uint64_t pos, int* failed)
{
    const byte_source& src = *w->src;
    if (pos >= src.size)
        return false;
    // Fewer than four bytes before the end count when they start a header.
    const size_t n = src.size - pos < 4 ? static_cast<size_t>(src.size - pos) : 4;
    uint8_t m[4];
    if (src.fd < 0 || (pos >= w->start && pos + n <= w->start + w->len)) {
        const uint8_t* p = src.fd < 0 ? src.data + pos : w->buf.data() + (pos - w->start);
        if (n == 4) {
            // The common case, once per block: no call and no copy.
            const uint32_t v = get_le32(p);
            return v == k_magic || v == k_pending_magic;
        }
        memcpy(m, p, n);
    } else if (read_at(src, pos, m, n) != 0) {
        *failed = 1;
        return false;
    }
    return starts_block(m, n);
}

// Reads len bytes from pos of src in chunks through buf, handing each to f,
// which returns 0 to go on. Returns 0, -1 with errno when a read fails, or
// what f returned when it stopped.
template <typename F>
int read_chunks(const byte_source& src, uint64_t pos, uint64_t len, std::vector<uint8_t>& buf, F f)
{
    if (buf.empty())
        buf.resize(k_chunk_size);
    while (len > 0) {
        size_t n = len < buf.size() ? static_cast<size_t>(len) : buf.size();
        if (read_at(src, pos, buf.data(), n) != 0)
            return -1;
        if (int r = f(buf.data(), n))
            return r;
        pos += n;
        len -= n;
    }
    return 0;
}

// Feeds len payload bytes from pos to ctx: small ones through the window,
// larger ones in chunks through buf.
int hash_range(window* w, MD5_CTX* ctx, uint64_t pos, uint64_t len, std::vector<uint8_t>& buf)
{
    if (len <= k_chunk_size) {
        const uint8_t* p = len ? peek(w, pos, static_cast<size_t>(len)) : nullptr;
        if (len && !p)
            return -1;
        MD5Update(ctx, p, static_cast<size_t>(len));
        return 0;
    }
    return read_chunks(*w->src, pos, len, buf, [ctx](const uint8_t* p, size_t n) {
        MD5Update(ctx, p, n);
        return 0;
    });
}

// For a block that judge_block could not fit, with its payload at
// payload_pos: makes it whole (*f, *digest_ok) when a reading of its size
// that stays inside the file gives the stored digest, the smaller reading
// first. Returns 0, or -1 with errno.
int fit_by_digest(window* w, const block_header& h, uint64_t payload_pos, block_fit* f, bool* digest_ok,
                  std::vector<uint8_t>& buf)
{
    const uint64_t room = w->src->size - payload_pos;
    const uint32_t le = get_le32(h.size), be = reverse32(le);
    const uint32_t small = std::min(le, be), large = std::max(le, be);
    MD5_CTX ctx;
    digest_begin(&ctx, h);
    uint64_t hashed = 0;
    const uint32_t readings[2] = {small, large};
    for (int i = 0; i < (large == small ? 1 : 2); ++i) {
        const uint32_t reading = readings[i];
        if (reading > room)
            break;
        if (hash_range(w, &ctx, payload_pos + hashed, reading - hashed, buf) != 0)
            return -1;
        hashed = reading;
        if (digest_matches(ctx, h)) {
            f->kind = block_whole;
            f->order = le == be ? order_unknown : reading == le ? order_little : order_big;
            *digest_ok = true;
            return 0;
        }
    }
    return 0;
}

}  // namespace

void open_window(window* w, const byte_source& src)
{
    w->src = &src;
    if (src.fd >= 0)
        w->buf.resize(k_window_size);
}

int judge_header(window* w, uint64_t pos, block_header* h, block_fit* f)
{
    const uint8_t* p = peek(w, pos, sizeof *h);
    if (!p)
        return -1;
    memcpy(h, p, sizeof *h);
    const uint64_t payload_pos = pos + sizeof *h;
    const uint32_t le = get_le32(h->size), be = reverse32(le);
    int failed = 0;
    const bool after_le = header_at(w, payload_pos + le, &failed);
    const bool after_be = header_at(w, payload_pos + be, &failed);
    if (failed)
        return -1;
    *f = judge_block(*h, pos, w->src->size, after_le, after_be);
    return 0;
}

int judge_at(window* w, uint64_t pos, block_header* h, block_fit* f, bool* digest_ok, std::vector<uint8_t>& buf)
{
    const uint64_t size = w->src->size;
    *digest_ok = false;
    if (size - pos < sizeof *h) {
        memset(h, 0, sizeof *h);
        const uint8_t* p = peek(w, pos, static_cast<size_t>(size - pos));
        if (!p)
            return -1;
        memcpy(h, p, static_cast<size_t>(size - pos));
        *f = judge_block(*h, pos, size, false, false);
        return 0;
    }
    if (judge_header(w, pos, h, f) != 0)
        return -1;
    if (f->kind != block_past_end && f->kind != block_bad)
        return 0;
    return fit_by_digest(w, *h, pos + sizeof *h, f, digest_ok, buf);
}

int check_both(window* w, const block_header& h, uint64_t payload_pos, uint32_t small, uint32_t large,
               bool* ok_small, bool* ok_large, std::vector<uint8_t>& buf, uint64_t* budget)
{
    MD5_CTX ctx;
    digest_begin(&ctx, h);
    if (hash_range(w, &ctx, payload_pos, small, buf) != 0)
        return -1;
    *ok_small = digest_matches(ctx, h);
    *ok_large = false;
    if (*ok_small)
        return 0;
    if (budget) {
        if (large - small > *budget)
            return 0;
        *budget -= large - small;
    }
    if (hash_range(w, &ctx, payload_pos + small, large - small, buf) != 0)
        return -1;
    *ok_large = digest_matches(ctx, h);
    return 0;
}

namespace {

// Reports why the walk cannot go past the block at pos, judged as f.
// Returns what the callback returned.
int report_end(const walk_events& ev, const block_fit& f, const block_header& h, uint64_t index, uint64_t pos,
               uint64_t size)
{
    const uint64_t left = size - pos;
    const uint64_t room = left >= sizeof h ? left - sizeof h : 0;
    switch (f.kind) {
    case block_short_header:
        return report_problem(ev.on_problem, problem_torn, index, pos,
                    problem_at(index, pos) + " is torn: its header has " + std::to_string(left) + " of 60 bytes");
    case block_unfinished:
        return report_problem(ev.on_problem, problem_torn, index, pos,
                    problem_at(index, pos) + " is unfinished: its header was never written");
    case block_past_end: {
        const uint32_t small = std::min(f.le, f.be), large = std::max(f.le, f.be);
        const uint32_t promised = small > room ? small : large;
        return report_problem(ev.on_problem, problem_torn, index, pos,
                    problem_at(index, pos) + " is torn: its header promises " + std::to_string(promised) +
                        " bytes, " + std::to_string(room) + " remain");
    }
    default:
        return report_problem(ev.on_problem, problem_trailing, 0, pos,
                    std::to_string(left) + " bytes at position " + std::to_string(pos) +
                        " after the last block are not a block");
    }
}

bool wants_payload(const walk_options& opts, uint64_t index)
{
    return opts.payloads_of == UINT64_MAX || opts.payloads_of == index;
}

bool wants_digest(const walk_options& opts, uint32_t size)
{
    return opts.verify == verify_all || (opts.verify == verify_small && size <= k_chunk_size);
}

// Hands over block b's payload through the events, checking its digest on
// the way: whoever takes a payload wants to know whether it is the right one.
int hand_over(const walk_events& ev, window* w, block_info* b, std::vector<uint8_t>& buf)
{
    if (ev.on_payload_start && ev.on_payload_start(*b) != 0)
        return walk_stopped;
    const bool hash = !b->digest_checked;
    MD5_CTX ctx;
    digest_begin(&ctx, b->header);
    uint64_t pos = b->position + sizeof(block_header);
    static_assert(walk_read_failed == -1, "a failed read of read_chunks");
    int r = read_chunks(*w->src, pos, b->size, buf, [&](const uint8_t* p, size_t n) {
        if (hash)
            MD5Update(&ctx, p, n);
        if (ev.on_payload && ev.on_payload(p, n) != 0)
            return walk_stopped;
        pos += n;
        progress_update(pos);
        return 0;
    });
    if (r != 0)
        return r;
    if (hash) {
        b->digest_ok = digest_matches(ctx, b->header);
        b->digest_checked = true;
    }
    return 0;
}

}  // namespace

int report_magic(const walk_events& ev, const block_info& b)
{
    if (b.magic_ok)
        return 0;
    return report_problem(ev.on_problem, problem_magic, b.index, b.position,
                          problem_at(b.index, b.position) + " has a bad magic " + hex32(get_le32(b.header.magic)));
}

int report_block(const walk_events& ev, const block_info& b)
{
    if (b.digest_checked && !b.digest_ok &&
        report_problem(ev.on_problem, problem_digest, b.index, b.position,
                       problem_at(b.index, b.position) + ": digest does not match") != 0)
        return walk_stopped;
    return ev.on_block && ev.on_block(b) != 0 ? walk_stopped : 0;
}

int report_problem(const std::function<int(const walk_problem&)>& f, problem_kind kind, uint64_t block,
                   uint64_t pos, const std::string& message)
{
    if (!f)
        return 0;
    walk_problem p;
    p.kind = kind;
    p.block = block;
    p.position = pos;
    p.message = message;
    return f(p);
}

std::string problem_at(uint64_t index, uint64_t position)
{
    return "block " + std::to_string(index) + " at position " + std::to_string(position);
}

std::string hex32(uint32_t v)
{
    char buf[10] = {'0', 'x'};
    for (int i = 0; i < 8; ++i)
        buf[2 + i] = k_hex_digits[(v >> (28 - 4 * i)) & 0xf];
    return std::string(buf, sizeof buf);
}

void digest_begin(MD5_CTX* ctx, const block_header& h)
{
    MD5Init(ctx);
    MD5Update(ctx, h.offset, k_covered_fields);
}

bool digest_matches(const MD5_CTX& ctx, const block_header& h)
{
    MD5_CTX copy = ctx;
    uint8_t d[k_digest_len];
    MD5Final(d, &copy);
    return memcmp(d, h.digest, sizeof d) == 0;
}

void fill_block(block_info* b, const block_header& h, byte_order order)
{
    b->header = h;
    b->order = order;
    const uint32_t le = get_le32(h.size);
    b->size = order == order_big ? reverse32(le) : le;
    b->offset_word = get_le32(h.offset);
    b->offset = static_cast<int32_t>(order == order_big ? reverse32(b->offset_word) : b->offset_word);
    b->devname.assign(reinterpret_cast<const char*>(h.devname), field_text_len(h.devname, k_devname_len));
    memcpy(b->digest, h.digest, sizeof b->digest);
    b->magic_ok = get_le32(h.magic) == k_magic;
}

int check_block_digest(const byte_source& src, block_info* b, std::vector<uint8_t>& buf,
                       std::atomic<uint64_t>* hashed)
{
    MD5_CTX ctx;
    digest_begin(&ctx, b->header);
    int r = read_chunks(src, b->position + sizeof(block_header), b->size, buf, [&](const uint8_t* p, size_t n) {
        MD5Update(&ctx, p, n);
        if (hashed)
            *hashed += n;
        return 0;
    });
    if (r != 0)
        return -1;
    b->digest_ok = digest_matches(ctx, b->header);
    b->digest_checked = true;
    return 0;
}

bool starts_block(const uint8_t* p, size_t n)
{
    if (n >= 4) {
        const uint32_t m = get_le32(p);
        return m == k_magic || m == k_pending_magic;
    }
    uint8_t magic[4], pending[4];
    put_le32(magic, k_magic);
    put_le32(pending, k_pending_magic);
    if (n > 4)
        n = 4;
    return n > 0 && (memcmp(p, magic, n) == 0 || memcmp(p, pending, n) == 0);
}

block_fit judge_block(const block_header& h, uint64_t pos, uint64_t size, bool header_after_le,
                      bool header_after_be)
{
    block_fit f;
    if (pos > size || size - pos < sizeof h) {
        // Bytes that do not even start like a header are no torn block.
        const size_t left = pos > size ? 0 : static_cast<size_t>(size - pos);
        f.kind = starts_block(h.magic, left) ? block_short_header : block_bad;
        return f;
    }
    const uint32_t magic = get_le32(h.magic);
    f.magic_ok = magic == k_magic;
    if (magic == k_pending_magic) {
        f.kind = block_unfinished;
        return f;
    }
    const uint64_t payload_pos = pos + sizeof h, room = size - payload_pos;
    f.le = get_le32(h.size);
    f.be = reverse32(f.le);
    // A reading fits when its block ends exactly at the end of the file or
    // right where another block's header starts.
    const bool le_fit = f.le <= room && (payload_pos + f.le == size || header_after_le);
    const bool be_fit = f.le != f.be && f.be <= room && (payload_pos + f.be == size || header_after_be);
    if (le_fit && be_fit) {
        f.kind = block_ambiguous;
    } else if (le_fit || be_fit) {
        f.kind = block_whole;
        f.order = f.le == f.be ? order_unknown : le_fit ? order_little : order_big;
    } else if (f.magic_ok && (f.le > room || f.be > room)) {
        f.kind = block_past_end;
    } else {
        f.kind = block_bad;
    }
    return f;
}

int read_at(const byte_source& src, uint64_t pos, uint8_t* buf, size_t n)
{
    if (pos > src.size || n > src.size - pos) {
        errno = EIO;
        return -1;
    }
    if (src.fd < 0) {
        if (n > 0)
            memcpy(buf, src.data + pos, n);
        return 0;
    }
    while (n > 0) {
        ssize_t r = pread(src.fd, buf, n, static_cast<off_t>(pos));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            if (r == 0)
                errno = EIO;  // the file shrank while it was read
            return -1;
        }
        buf += r;
        pos += static_cast<uint64_t>(r);
        n -= static_cast<size_t>(r);
    }
    return 0;
}

int walk_container(const byte_source& src, const walk_options& opts, const walk_events& ev)
{
    image_header ih;
    if (src.size < sizeof ih) {
        int r = report_problem(ev.on_problem, problem_header, 0, 0,
                     "not a container: " + std::to_string(src.size) + " bytes are too few for an image header");
        return r ? walk_stopped : 0;
    }
    if (read_at(src, 0, reinterpret_cast<uint8_t*>(&ih), sizeof ih) != 0)
        return walk_read_failed;
    if (ev.on_image && ev.on_image(ih) != 0)
        return walk_stopped;
    if (get_le32(ih.magic) != k_magic) {
        int r = report_problem(ev.on_problem, problem_header, 0, 32,
                     "not a container: image header magic is " + hex32(get_le32(ih.magic)) + ", not " +
                         hex32(k_magic));
        return r ? walk_stopped : 0;
    }

    window w;
    open_window(&w, src);
    // For payloads too large for the window; a listing of small blocks
    // never needs it, so it is made on first use.
    std::vector<uint8_t> buf;
    tiny_batch tiny;
    // Where both readings of a size fit and the smaller's digest fails, the
    // larger is hashed too; in a container damaged so at block after block,
    // that could cost the file's size each time. Past twice the file's size,
    // such larger readings are taken as not matching, unread.
    uint64_t larger_budget = 2 * src.size + k_chunk_size;
    // A read that fails still lets the blocks before it be told.
    auto read_failed = [&] {
        const int err = errno;
        const int r = flush_tiny(&tiny, ev);
        errno = err;
        return r ? r : walk_read_failed;
    };
    uint64_t pos = sizeof ih;
    // One block_info for the whole walk, so that its devname keeps its
    // storage; fill_block and the lines below set every field.
    block_info b;
    for (uint64_t index = 1; pos < src.size && index <= opts.stop_after; ++index) {
        block_header h;
        block_fit f;
        bool digest_ok;
        if (judge_at(&w, pos, &h, &f, &digest_ok, buf) != 0)
            return read_failed();
        b.index = index;
        b.position = pos;
        const uint64_t payload_pos = pos + sizeof h;
        if (f.kind == block_ambiguous) {
            // Both readings end where they should: the digest decides,
            // little-endian when neither matches.
            bool ok_small = false, ok_large = false;
            const uint32_t small = std::min(f.le, f.be), large = std::max(f.le, f.be);
            if (check_both(&w, h, payload_pos, small, large, &ok_small, &ok_large, buf, &larger_budget) != 0)
                return read_failed();
            const bool le_ok = f.le == small ? ok_small : ok_large, be_ok = f.be == small ? ok_small : ok_large;
            fill_block(&b, h, le_ok || !be_ok ? order_little : order_big);
            b.digest_checked = true;
            b.digest_ok = b.order == order_little ? le_ok : be_ok;
        } else if (f.kind == block_whole) {
            fill_block(&b, h, f.order);
            b.digest_checked = b.digest_ok = digest_ok;
        } else {
            if (int r = flush_tiny(&tiny, ev))
                return r;
            return report_end(ev, f, h, index, pos, src.size) ? walk_stopped : 0;
        }
        // A walk that checks no digest shows none, even one that decided
        // where its block ends, as the walk over a pipe does.
        if (opts.verify == verify_none)
            b.digest_checked = false;

        if (!wants_payload(opts, index) && !b.digest_checked && b.size <= k_tiny_payload &&
            opts.verify != verify_none) {
            // Many tiny blocks: their digests are checked k_md5_lanes at a
            // time, and each is told, in order, once its digest is known.
            const uint8_t* payload = b.size ? peek(&w, payload_pos, b.size) : nullptr;
            if (b.size && !payload)
                return read_failed();
            queue_tiny(&tiny, b, h, payload);
            if (tiny.count == k_md5_lanes) {
                if (int r = flush_tiny(&tiny, ev))
                    return r;
            }
            pos = payload_pos + b.size;
            continue;
        }
        if (int r = flush_tiny(&tiny, ev))
            return r;
        if (report_magic(ev, b) != 0)
            return walk_stopped;
        if (wants_payload(opts, index)) {
            int r = hand_over(ev, &w, &b, buf);
            if (r != 0)
                return r;
        } else if (!b.digest_checked && wants_digest(opts, b.size)) {
            MD5_CTX ctx;
            digest_begin(&ctx, h);
            if (hash_range(&w, &ctx, payload_pos, b.size, buf) != 0)
                return walk_read_failed;
            b.digest_ok = digest_matches(ctx, h);
            b.digest_checked = true;
        }
        if (report_block(ev, b) != 0)
            return walk_stopped;
        pos = payload_pos + b.size;
    }
    return flush_tiny(&tiny, ev);
}
