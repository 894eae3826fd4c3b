// The random-access walk over a container, and what it reads with: a window
// over the bytes, the judgement of one block's fit, the digest checks.
#include "walk.h"

#include "chunk_copy.h"
#include "next_block.h"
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
        return w->src->data + (pos - w->src->base);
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
        const uint8_t* p = src.fd < 0 ? src.data + (pos - src.base) : w->buf.data() + (pos - w->start);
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
    if (buf.size() < k_chunk_size)
        buf.resize(k_chunk_size);
    chunk_range r;
    r.src = &src;
    r.from = pos;
    r.len = len;
    return copy_chunks(
        &r, [&buf] { return buf.data(); }, [&f](const chunk& c) { return f(c.bytes, c.n); });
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

int check_both(window* w, const block_header& h, uint64_t payload_pos, uint32_t small, uint32_t large, bool* ok_small,
               bool* ok_large, std::vector<uint8_t>& buf, uint64_t* budget)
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
// Returns 0, or walk_stopped when the callback said so.
int report_end(const walk_events& ev, const block_fit& f, const block_header& h, uint64_t index, uint64_t pos,
               uint64_t size)
{
    const uint64_t left = size - pos;
    const uint64_t room = left >= sizeof h ? left - sizeof h : 0;
    switch (f.kind) {
    case block_short_header: return report_short_header(ev, index, pos, left);
    case block_unfinished: return report_unfinished(ev, index, pos);
    case block_past_end: {
        const uint32_t small = std::min(f.le, f.be), large = std::max(f.le, f.be);
        return report_past_end(ev, index, pos, small > room ? small : large, room);
    }
    default: return report_trailing(ev, pos, left);
    }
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

void digest_begin(MD5_CTX* ctx, const block_header& h)
{
    MD5Init(ctx);
    MD5Update(ctx, h.offset, k_covered_fields);
}

void digest_core_begin(md5_core* c, const block_header& h, uint64_t size)
{
    md5_core_begin(c, size);
    md5_core_update(c, h.offset, k_covered_fields);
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
    // Fewer instructions than assign, whose general path allows for text
    // inside the string itself: a listing of tiny blocks fills one a block.
    b->devname.clear();
    b->devname.append(reinterpret_cast<const char*>(h.devname), field_text_len(h.devname, k_devname_len));
    memcpy(b->digest, h.digest, sizeof b->digest);
    b->magic_ok = get_le32(h.magic) == k_magic;
}

int check_block_digest(const byte_source& src, block_info* b, std::vector<uint8_t>& buf, std::atomic<uint64_t>* hashed)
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

namespace {

// judge_block for a header with all its 60 bytes inside the file.
block_fit judge_whole_header(const block_header& h, uint64_t pos, uint64_t size, bool header_after_le,
                             bool header_after_be)
{
    block_fit f;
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
    auto fits = [&](uint32_t reading, bool header_after) {
        return reading <= room && (payload_pos + reading == size || header_after);
    };
    const bool le_fit = fits(f.le, header_after_le);
    const bool be_fit = f.le != f.be && fits(f.be, header_after_be);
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

}  // namespace

block_fit judge_block(const block_header& h, uint64_t pos, uint64_t size, bool header_after_le, bool header_after_be)
{
    block_fit f;
    if (pos > size || size - pos < sizeof h) {
        // Bytes that do not even start like a header are no torn block.
        const size_t left = pos > size ? 0 : static_cast<size_t>(size - pos);
        f.kind = starts_block(h.magic, left) ? block_short_header : block_bad;
        return f;
    }
    return judge_whole_header(h, pos, size, header_after_le, header_after_be);
}

int read_at(const byte_source& src, uint64_t pos, uint8_t* buf, size_t n)
{
    if (pos > src.size || n > src.size - pos) {
        errno = EIO;
        return -1;
    }
    if (src.fd < 0) {
        if (pos < src.base) {
            errno = EIO;
            return -1;
        }
        if (n > 0)
            memcpy(buf, src.data + (pos - src.base), n);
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

namespace {

// Returned by the steps of a walk that lets it go on to the next block.
constexpr int k_next = 1;
// Returned where damage was passed: the walk goes on at the block found,
// which takes the number the damage would have had.
constexpr int k_again = 2;

// What the walk over a source carries from block to block.
struct container_walk {
    const walk_options* opts = nullptr;
    const walk_events* ev = nullptr;
    window w;
    // For payloads too large for the window; a listing of small blocks
    // never needs it, so it is made on first use.
    std::vector<uint8_t> buf;
    tiny_batch tiny;
    // Where both readings of a size fit and the smaller's digest fails, the
    // larger is hashed too; in a container damaged so at block after block,
    // that could cost the file's size each time. Past twice the file's size,
    // such larger readings are taken as not matching, unread.
    uint64_t larger_budget = 0;
    // For the searches past damage, and the block the last one found, whose
    // digest it verified.
    search_budget search;
    next_block found;
};

// Reads and tells the image header. Returns k_next when blocks follow it, or
// what the walk returns.
int walk_image_header(const byte_source& src, const walk_events& ev)
{
    image_header ih;
    if (src.size < sizeof ih)
        return report_too_short(ev, src.size);
    if (read_at(src, 0, reinterpret_cast<uint8_t*>(&ih), sizeof ih) != 0)
        return walk_read_failed;
    if (ev.on_image && ev.on_image(ih) != 0)
        return walk_stopped;
    if (get_le32(ih.magic) != k_magic)
        return report_image_magic(ev, get_le32(ih.magic));
    return k_next;
}

// Fills b from the header h at pos, which judge_at found whole or ambiguous
// (f, digest_ok): for an ambiguous one both readings end where they should,
// and the digest decides, little-endian when neither matches. Returns 0, or
// -1 with errno.
int settle_block(container_walk* cw, const block_header& h, const block_fit& f, bool digest_ok, block_info* b)
{
    if (f.kind == block_whole) {
        fill_block(b, h, f.order);
        b->digest_checked = b->digest_ok = digest_ok;
        return 0;
    }
    bool ok_small = false, ok_large = false;
    const uint32_t small = std::min(f.le, f.be), large = std::max(f.le, f.be);
    if (check_both(&cw->w, h, b->position + sizeof h, small, large, &ok_small, &ok_large, cw->buf,
                   &cw->larger_budget) != 0)
        return -1;
    const bool le_ok = f.le == small ? ok_small : ok_large, be_ok = f.be == small ? ok_small : ok_large;
    fill_block(b, h, le_ok || !be_ok ? order_little : order_big);
    b->digest_checked = true;
    b->digest_ok = b->order == order_little ? le_ok : be_ok;
    return 0;
}

// True when block b waits with the tiny ones: many tiny blocks have their
// digests checked k_md5_lanes at a time, and each is told, in order, once its
// digest is known.
bool waits_as_tiny(const walk_options& opts, const block_info& b)
{
    return !wants_payload(opts, b.index) && !b.digest_checked && b.size <= k_tiny_payload && opts.verify != verify_none;
}

// Queues the tiny block b, with header h, and checks the waiting ones once
// they fill the lanes. Returns k_next, or what the walk returns.
int queue_block(container_walk* cw, const block_info& b, const block_header& h)
{
    const uint64_t payload_pos = b.position + sizeof h;
    const uint8_t* payload = b.size ? peek(&cw->w, payload_pos, b.size) : nullptr;
    if (b.size && !payload)
        return flush_after_failure(&cw->tiny, *cw->ev);
    queue_tiny(&cw->tiny, b, h, payload);
    if (cw->tiny.count == k_md5_lanes) {
        if (int r = flush_tiny(&cw->tiny, *cw->ev))
            return r;
    }
    return k_next;
}

// Tells block b, after the tiny ones waiting before it: its payload when it
// is wanted, its digest as the options ask. Returns k_next, or what the walk
// returns.
int tell_block(container_walk* cw, block_info* b)
{
    const walk_events& ev = *cw->ev;
    if (int r = flush_tiny(&cw->tiny, ev))
        return r;
    if (report_magic(ev, *b) != 0)
        return walk_stopped;
    if (wants_payload(*cw->opts, b->index)) {
        if (int r = hand_over(ev, &cw->w, b, cw->buf))
            return r;
    } else if (!b->digest_checked && wants_digest(*cw->opts, b->size)) {
        MD5_CTX ctx;
        digest_begin(&ctx, b->header);
        if (hash_range(&cw->w, &ctx, b->position + sizeof(block_header), b->size, cw->buf) != 0)
            return walk_read_failed;
        b->digest_ok = digest_matches(ctx, b->header);
        b->digest_checked = true;
    }
    return report_block(ev, *b) != 0 ? walk_stopped : k_next;
}

// Past the block at d.pos that could not be followed: padding to the end,
// told as such; or damage with a whole block after it (searched for from
// search_from on), told, and then *pos is that block's position and
// k_again is returned; or else the end, told as it was judged.
int go_past(container_walk* cw, const damage_at& d, uint64_t search_from, uint64_t* pos)
{
    const walk_events& ev = *cw->ev;
    const uint64_t size = cw->w.src->size;
    if (d.padding)
        return report_padding(ev, d.pos, size - d.pos, d.value);
    next_block nb;
    if (find_next_block(&cw->w, search_from, &cw->search, cw->buf, &nb) != 0)
        return walk_read_failed;
    if (!nb.found) {
        if (int r = report_end(ev, d.f, d.h, d.index, d.pos, size))
            return r;
        return cw->search.spent ? report_search_spent(ev, d.pos) : 0;
    }
    if (int r = report_damage(ev, d.pos, nb.position, damage_words(d, size)))
        return r;
    cw->found = nb;
    *pos = nb.position;
    return k_again;
}

// Reads the header at pos, of the block the last search found, into *h and
// *f; its digest verified. Returns 0, or -1 with errno.
int take_found(container_walk* cw, uint64_t pos, block_header* h, block_fit* f)
{
    if (read_at(*cw->w.src, pos, reinterpret_cast<uint8_t*>(h), sizeof *h) != 0)
        return -1;
    *f = block_fit();
    f->kind = block_whole;
    f->order = cw->found.order;
    f->magic_ok = true;
    cw->found = next_block();
    return 0;
}

// Walks the block at *pos, the index-th, into b, and moves *pos past it.
// Returns k_next, k_again, or what the walk returns.
int walk_block(container_walk* cw, uint64_t index, uint64_t* pos, block_info* b)
{
    block_header h;
    block_fit f;
    bool digest_ok = true;
    const bool found = cw->found.found && cw->found.position == *pos;
    if (found ? take_found(cw, *pos, &h, &f) != 0 : judge_at(&cw->w, *pos, &h, &f, &digest_ok, cw->buf) != 0)
        return flush_after_failure(&cw->tiny, *cw->ev);
    b->index = index;
    b->position = *pos;
    if (f.kind != block_ambiguous && f.kind != block_whole) {
        if (int r = flush_tiny(&cw->tiny, *cw->ev))
            return r;
        if (f.kind != block_past_end && f.kind != block_bad)
            return report_end(*cw->ev, f, h, index, *pos, cw->w.src->size);
        damage_at d{index, *pos, h, f, false, 0};
        if (tail_is_padding(*cw->w.src, *pos, &d.padding, &d.value) != 0)
            return walk_read_failed;
        return go_past(cw, d, *pos + 1, pos);
    }
    if (settle_block(cw, h, f, digest_ok, b) != 0)
        return flush_after_failure(&cw->tiny, *cw->ev);
    // A walk that checks no digest shows none, even one that decided
    // where its block ends, as the walk over a pipe does.
    if (cw->opts->verify == verify_none || cw->opts->verify == verify_tiny)
        b->digest_checked = false;
    const int r = waits_as_tiny(*cw->opts, *b) ? queue_block(cw, *b, h) : tell_block(cw, b);
    *pos += sizeof h + b->size;
    return r;
}

// Sets up the walk over src.
void start_walk(container_walk* cw, const byte_source& src, const walk_options& opts, const walk_events& ev)
{
    cw->opts = &opts;
    cw->ev = &ev;
    open_window(&cw->w, src);
    cw->larger_budget = 2 * src.size + k_chunk_size;
    cw->search.left = src.size + k_chunk_size;
}

// Walks the blocks from pos on, the first the index-th, to the end.
int walk_blocks(container_walk* cw, uint64_t pos, uint64_t index)
{
    while (pos < cw->w.src->size && index <= cw->opts->stop_after) {
        // Each block is filled where it waits if it is tiny, so that it is
        // not copied there; the slots keep their devnames' storage, and
        // fill_block and walk_block set every field.
        const int r = walk_block(cw, index, &pos, tiny_slot(&cw->tiny));
        if (r == k_next)
            ++index;
        else if (r != k_again)
            return r;
    }
    return flush_tiny(&cw->tiny, *cw->ev);
}

}  // namespace

int walk_container(const byte_source& src, const walk_options& opts, const walk_events& ev)
{
    if (int r = walk_image_header(src, ev); r != k_next)
        return r;
    container_walk cw;
    start_walk(&cw, src, opts, ev);
    return walk_blocks(&cw, sizeof(image_header), 1);
}

int walk_past_damage(const byte_source& src, const walk_options& opts, const walk_events& ev, const damage_at& d,
                     uint64_t search_from)
{
    container_walk cw;
    start_walk(&cw, src, opts, ev);
    uint64_t pos = d.pos;
    const int r = go_past(&cw, d, search_from, &pos);
    return r == k_again ? walk_blocks(&cw, pos, d.index) : r;
}
